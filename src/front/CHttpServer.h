#pragma once
// The TLS listener of one service process and its event loop: every
// connection is accepted at once and its handshake and request are read
// side by side, each with its own deadline. Commands that reach a token run
// on worker threads (one session's in the order they came, one at a time per
// token library, different tokens at once); the rest are answered on the
// loop. A command for a token still resting after its last one
// (listen.pause_ms) waits while others go ahead. One request and one reply
// per connection.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codec/OsslPtr.h"
#include "front/HttpRequest.h"
#include "front/PageRequest.h"
#include "protocol/PageSettings.h"
#include "protocol/RequestContext.h"

class CommandWorkers;

// What the listener takes from the settings.
struct ListenerOptions {
    int family = 0;  // the address this process serves: 0 IPv4 (127.0.0.1), 1 IPv6 (::1)
    std::string certificateBase64;  // DER server certificate, Base64
    std::string privateKeyPem;      // password-encrypted PKCS#8 PEM
    std::string passphrase;
    int pauseMs = 0;              // rest a token gets after each command that reached it
    int requestTimeoutMs = 3000;  // handshake and request must be in by then
    int maxConnections = 64;      // connections held at once; beyond, the oldest unfinished goes
    bool sameUserOnly = true;     // close connections of other users' processes before TLS
    RequestSecrets secrets;       // what encrypted GET commands are read with
    // Who may use a key, the dialogs, sessions.max and the token settings:
    // handed to every command.
    std::shared_ptr<const PageSettings> pages = std::make_shared<const PageSettings>();
};

// A TCP socket bound to 127.0.0.1 (family 0) or ::1 (family 1, IPv6 only)
// on `port` and listening with `backlog`; -1 when it cannot be set up.
int BindLoopback(int family, int port, int backlog);

class CHttpServer {
public:
    // The most a request (header and body) may take.
    static constexpr size_t kRecvSize = 1048576;

    virtual ~CHttpServer() = default;
    virtual int InitServer(int maxlisten, int nPort) = 0;
};

// What the loop writes back on one connection: the reply's bytes, and what
// the request log says of it.
struct Answer {
    uint64_t connection = 0;
    std::string reply;
    RequestContext context;
    std::string note;  // a refusal's reason or "status page"; empty for a routed command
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
    // 0 listening; -2 no socket; -3 bind failed; -4 listen failed.
    int InitServer(int maxlisten, int nPort) override;
    // Serves on `fd`, a socket already bound and listening; 0, or -2 when
    // `fd` is not a socket, -4 when it is not listening.
    int AdoptListener(int fd);
    // The event loop; never returns.
    virtual void StartServer();

    // Runs what `page` asks for and gives the reply for connection
    // `connection`: the command's reply in the GET or POST form, the status
    // page or the refusal. The command text is wiped afterwards. Called on
    // the loop and on the worker threads.
    Answer Run(uint64_t connection, PageRequest& page);

    // The most worker threads that run commands at once. Each running
    // command holds at least one token library (commands that reach none are
    // answered on the loop), so this is also the most token libraries whose
    // calls can be under way, or hung, together.
    static constexpr size_t kMaxCommandThreads = 16;

private:
    using Clock = std::chrono::steady_clock;
    // Queued: the request is in and its command waits its turn; Running: a
    // worker runs it. Neither has a deadline, but a peer that hangs up is
    // noticed and its connection closed (a reply for it is then dropped).
    enum class Stage { Handshake, Reading, Queued, Running, Writing };
    struct Connection {
        uint64_t id = 0;
        int fd = -1;
        OsslPtr<SSL> ssl;
        Stage stage = Stage::Handshake;
        Clock::time_point deadline;  // of the current stage; none while queued
        Clock::time_point complete;  // when the whole request was in
        std::string data;            // the request bytes read so far
        HttpRequestParser parser{kRecvSize - 1};
        PageRequest page;     // what the request asks for, once it is all in
        std::string session;  // the page session its command uses: origin, newline, name
        std::string reply;
        size_t written = 0;
        uint32_t events = 0;  // what epoll watches for now (0: not registered)
    };

    // What a command on a worker holds (kept after its connection closed,
    // until the command ends).
    struct Held {
        std::string session;
        std::vector<std::string> locked;   // no other command uses these meanwhile
        std::vector<std::string> reached;  // these rest afterwards (listen.pause_ms)
    };
    static bool Waits(const Connection& c) {
        return c.stage == Stage::Queued || c.stage == Stage::Running;
    }
    void PrepareTlsOnce();
    void AcceptAll();
    void Admit(int fd);
    uint64_t OldestUnfinished() const;  // 0 when every connection has its request in
    void Advance(uint64_t id);
    bool Handshake(Connection& c);
    bool Read(Connection& c);
    bool Write(Connection& c);
    void Watch(Connection& c, uint32_t events);
    void Close(uint64_t id);
    // Starts every queued command that may run now: on a worker, or on the
    // loop when it reaches no token; answers status pages and refusals.
    void Dispatch();
    // Whether none of the libraries `command` locks is in use and none it
    // reaches still rests; `wake` gets the earliest end of a rest not over.
    bool Free(const Held& command, Clock::time_point now, Clock::time_point& wake) const;
    // Starts the rest (listen.pause_ms) of `libraries` after a command that reached them.
    void Rest(const std::vector<std::string>& libraries);
    // Takes the answers the workers finished and writes them.
    void CollectAnswers();
    void Deliver(Answer answer);
    void ExpireDeadlines();
    int NextTimeoutMs() const;
    void FreeListener();

    ListenerOptions m_options;
    OsslPtr<SSL_CTX> ssl_ctx;
    int server = -1;
    int m_port = 0;
    int m_epoll = -1;
    uint64_t m_nextId = 1;                                 // 0 stands for the listener in epoll
    std::map<uint64_t, Connection> m_connections;          // by id, that is in order of arrival
    std::deque<uint64_t> m_queue;                          // complete requests, in order
    std::map<std::string, Clock::time_point> m_restUntil;  // token library -> end of its rest
    Clock::time_point m_nextCommand;                       // when a deferred command may run next
    std::map<uint64_t, Held> m_running;                    // by connection id
    std::set<std::string> m_busySessions;
    std::set<std::string> m_busyLibraries;
    std::unique_ptr<CommandWorkers> m_workers;  // started with the loop
};

// Builds one listener, takes the first of `portCount` ports from `firstPort`
// that can be set up and runs the event loop there. Returns only when no
// port could be set up.
void startservice(const ListenerOptions& options, int firstPort, int portCount);
