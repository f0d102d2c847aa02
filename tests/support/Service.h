#pragma once
// Runs the real sealgate-service on loopback with a temporary settings file
// and talks to it as a browser does: one TLS connection per request.
// RunningService (PageCommands.h) puts the pieces together for a test.
#include <sys/types.h>

#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"

namespace testsupport {

struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// `count` consecutive TCP ports that are free on 127.0.0.1 and ::1 now.
int freePorts(int count);

// A plain TCP connection to 127.0.0.1:port that has sent nothing; -1 when
// the connection failed.
int tcpConnect(int port);

// A peer of the service on 127.0.0.1 kept open at a chosen point: right
// after the TCP connection, after its ClientHello, or after the whole
// handshake.
class IdlePeer {
public:
    enum Stage { kTcp, kClientHello, kHandshake };
    IdlePeer(int port, Stage stage);
    ~IdlePeer();
    IdlePeer(const IdlePeer&) = delete;
    IdlePeer& operator=(const IdlePeer&) = delete;

    int fd() const { return m_fd; }
    // True when the handshake was asked for and completed.
    bool handshake() const { return m_handshake; }
    // Sends `text` over TLS one byte every `gapMs`, until done, `stop` or a
    // failed write.
    void trickle(const std::string& text, int gapMs, const std::atomic<bool>& stop);

private:
    SslCtxPtr m_ctx;
    SslPtr m_ssl;  // freed before the context
    int m_fd = -1;
    bool m_handshake = false;
};

// Listens on `port` of 127.0.0.1, and of ::1 too when `bothFamilies`, for
// the life of the object, so that nobody else can have the port.
class PortHolder {
public:
    explicit PortHolder(int port, bool bothFamilies = true);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

private:
    std::vector<int> m_fds;
};

// Writes a settings file made by sealgate-setup init into `dir`, with the
// listen members replaced, no consent prompt or PIN dialog, the token
// libraries of the build tree trusted and dir/tokens (made empty) as the only
// token folder; returns its path. The authority's certificate
// lands in dir/sealgate-ca.pem.
std::string writeSettings(const std::string& dir, int firstPort, int portCount, int pauseMs,
                          int requestTimeoutMs);

// Merges `patchJson` ({"section":{"member":value}}) into the settings file at `path`.
void patchSettings(const std::string& path, const std::string& patchJson);

// The request key and mask (raw bytes) written into every settings file.
std::string requestKey();
std::string requestMask();

class Service {
public:
    Service() = default;
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts sealgate-service with `args` (and `env` added to the
    // environment) in a process group of its own; waits until both
    // processes report their port, or until they have exited.
    bool start(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
    // The ports the IPv4 and IPv6 processes listen on (0 if none).
    int port4() const { return m_port4; }
    int port6() const { return m_port6; }
    // Waits for the first process to end; its exit status, or -1.
    int waitExit(int timeoutMs);
    // The exit status when start() saw the first process end, else -1.
    int exitStatus() const { return m_exitStatus; }
    // The first process, also the id of the group both processes run in.
    pid_t pid() const { return m_pid; }
    void stop();
    std::string output() const;

private:
    pid_t m_pid = -1;
    int m_port4 = 0, m_port6 = 0;
    int m_exitStatus = -1;
    std::string m_log;
    TempDir m_logDir;
};

struct Exchange {
    bool handshake = false;
    bool verified = false;  // the certificate chain checked out against the CA
    bool resumed = false;   // the handshake resumed a session kept in TlsSessions
    std::string reply;      // every byte up to the end of the stream
};

// The TLS sessions a client keeps to resume, one per host and port (the
// newest ticket the server sent), as a browser keeps them.
class TlsSessions {
public:
    TlsSessions() = default;
    ~TlsSessions();
    TlsSessions(const TlsSessions&) = delete;
    TlsSessions& operator=(const TlsSessions&) = delete;
    // The session kept for host:port, or null.
    SSL_SESSION* find(const std::string& host, int port) const;
    // Keeps `session` (owned from now on) for host:port, replacing the one before.
    void keep(const std::string& host, int port, SSL_SESSION* session);

private:
    std::map<std::string, SSL_SESSION*> m_sessions;
};

// Connects over TLS to host:port ("127.0.0.1" or "::1"), sends each piece
// in a TLS record of its own, and reads until the server closes. With
// `sessions` (a client that checks no certificate), resumes the session kept
// for host:port, keeps the one the server hands out, and closes with a
// close_notify as a browser does.
Exchange exchange(const std::string& host, int port, const std::vector<std::string>& pieces,
                  const std::string& caFile = "", int timeoutMs = 10000,
                  TlsSessions* sessions = nullptr);

std::string post(const std::string& host, int port, const std::string& body,
                 TlsSessions* sessions = nullptr);
std::string get(const std::string& host, int port, const std::string& target);

// The encrypted "str" form of a command, as the pages' script builds it,
// percent-encoded for the query.
std::string encryptedStr(const std::string& command, const std::string& rankey = "");

// Head and body of a reply.
std::string headOf(const std::string& reply);
std::string bodyOf(const std::string& reply);

}  // namespace testsupport
