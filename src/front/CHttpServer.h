#pragma once
// The TLS listener of one service process and its event loop: every
// connection is accepted at once and its handshake and request are read
// side by side, each with its own deadline; the commands of complete
// requests run one at a time in the order the requests came in. One request
// and one reply per connection.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "codec/OsslPtr.h"
#include "front/CHttpRequest.h"
#include "protocol/RequestContext.h"

// Which address family this process serves: 0 IPv4, 1 IPv6.
extern int ipflag;

// What the listener takes from the settings.
struct ListenerOptions {
    std::string certificateBase64;  // DER server certificate, Base64
    std::string privateKeyPem;      // password-encrypted PKCS#8 PEM
    std::string passphrase;
    int pauseMs = 100;            // pause after every command
    int requestTimeoutMs = 3000;  // handshake and request must be in by then
    int maxConnections = 64;      // connections held at once; beyond, the oldest unfinished goes
    bool sameUserOnly = true;     // close connections of other users' processes before TLS
};

// A TCP socket bound to 127.0.0.1 (family 0) or ::1 (family 1, IPv6 only)
// on `port` and listening with `backlog`; -1 when it cannot be set up.
int BindLoopback(int family, int port, int backlog);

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

    // Builds the TLS context from the options. False with one plain line in
    // `error` naming what failed (the context is kept, and its handshakes fail).
    bool PrepareTls(std::string& error);
    // 0 listening; -2 no socket; -3 bind failed; -4 listen failed;
    // 1 no receive buffer.
    int InitServer(int maxlisten, int nPort) override;
    // Serves on `fd`, a socket already bound and listening; 0, or -2 when
    // `fd` is not a socket, -4 when it is not listening, 1 no receive buffer.
    int AdoptListener(int fd);
    // The event loop; never returns.
    virtual void StartServer();

    // The complete reply for the request held in the first `n` bytes of the
    // buffer. `context` gets the origin, command and code of a routed
    // request; `note` says what was answered instead (a refusal's reason, the
    // status page), and is empty when a command was routed.
    std::string Respond(size_t n, RequestContext& context, std::string& note);

private:
    using Clock = std::chrono::steady_clock;
    enum class Stage { Handshake, Reading, Queued, Writing };
    struct Connection {
        uint64_t id = 0;
        int fd = -1;
        OsslPtr<SSL> ssl;
        Stage stage = Stage::Handshake;
        Clock::time_point deadline;  // of the current stage; none while queued
        Clock::time_point complete;  // when the whole request was in
        std::string data;            // the request bytes read so far
        bool refuse = false;         // answered with the refusal without parsing
        std::string reply;
        size_t written = 0;
        uint32_t events = 0;  // what epoll watches for now (0: not registered)
    };

    int PrepareBuffer();
    void AcceptAll();
    void Admit(int fd);
    uint64_t OldestUnfinished() const;  // 0 when every connection has its request in
    void Advance(uint64_t id);
    bool Handshake(Connection& c);
    bool Read(Connection& c);
    bool Write(Connection& c);
    void Watch(Connection& c, uint32_t events);
    void Close(uint64_t id);
    void RunNext();
    void ExpireDeadlines();
    int NextTimeoutMs() const;
    void FreeListener();

    ListenerOptions m_options;
    OsslPtr<SSL_CTX> ssl_ctx;
    int server = -1;
    int m_port = 0;
    int m_epoll = -1;
    uint64_t m_nextId = 1;                         // 0 stands for the listener in epoll
    std::map<uint64_t, Connection> m_connections;  // by id, that is in order of arrival
    std::deque<uint64_t> m_queue;                  // complete requests, in order
    Clock::time_point m_nextCommand;               // the pause after a command ends then
};

// Builds one listener, takes the first of `portCount` ports from `firstPort`
// that can be set up and runs the event loop there. Returns only when no
// port could be set up.
void startservice(const ListenerOptions& options, int firstPort, int portCount);
