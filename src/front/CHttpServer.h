#pragma once
// The TLS listener of one service process and its accept loop: one
// connection at a time, one request and one reply per connection.
#include <openssl/ssl.h>

#include <string>

#include "front/CHttpRequest.h"

// Which address family this process serves: 0 IPv4, 1 IPv6.
extern int ipflag;

// What the listener takes from the settings.
struct ListenerOptions {
    std::string certificateBase64;  // DER server certificate, Base64
    std::string privateKeyPem;      // password-encrypted PKCS#8 PEM
    std::string passphrase;
    int pauseMs = 100;              // pause after every connection
    int requestTimeoutMs = 3000;    // handshake and request must be in by then
};

class CHttpServer {
public:
    static constexpr size_t kRecvSize = 1048576;

    virtual ~CHttpServer();
    virtual int InitServer(int maxlisten, int nPort) = 0;

    // The reply callback handed to the routing entry: stores the reply.
    static int SealgateNotify(const std::string& reply);

protected:
    char* m_recvData = nullptr;
    CHttpRequest m_RequestHandler;
    static std::string m_strSealgateNotify;
};

class CHttpsServer : public CHttpServer {
public:
    explicit CHttpsServer(ListenerOptions options);
    ~CHttpsServer() override;
    CHttpsServer(const CHttpsServer&) = delete;
    CHttpsServer& operator=(const CHttpsServer&) = delete;

    // 0 listening; -2 no socket; -3 bind failed; -4 listen failed;
    // 1 no receive buffer.
    int InitServer(int maxlisten, int nPort) override;
    // Builds the TLS context from the options. False, with one plain line in
    // `error` naming what failed, when the certificate or the key cannot be
    // loaded (a wrong pass phrase, a broken key) or they do not match.
    bool PrepareTls(std::string& error);
    // Serves an already bound, listening socket (taken over; the family is
    // `ipflag`'s). 0 ok; 1 no receive buffer.
    int AdoptListener(int fd);
    // The accept loop; never returns.
    virtual void StartServer();

    // Serves one accepted connection (handshake, request, reply, close).
    void ServeConnection(int client);

    // The complete reply for the request held in the buffer.
    std::string Respond(size_t n);

private:
    enum class ReadOutcome { Complete, Refuse, Drop };
    ReadOutcome ReadRequest(size_t& n);
    void CloseConnection();
    void FreeListener();

    ListenerOptions m_options;
    SSL* ssl = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    int server = -1;
    int sClient = -1;
};

// A listening TCP socket on 127.0.0.1 (family 0) or ::1 (family 1, IPv6
// only) and `port`, close-on-exec; -1 when it cannot be created or bound.
int BindLoopback(int family, int port, int backlog);

// Builds one listener, takes the first of `portCount` ports from `firstPort`
// that can be set up and runs the accept loop there. Returns only when no
// port could be set up.
void startservice(const ListenerOptions& options, int firstPort, int portCount);
