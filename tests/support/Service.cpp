/*
 * Runs the service binary as a child process and speaks TLS and HTTP to it over loopback. The
 * usual path is freePorts(), writeSettings(), perhaps patchSettings(), Service::start(), and then
 * exchange(), directly or through post() and get(). One seed of settings, made once per test
 * program, feeds the settings files as well as requestKey() and requestMask(), so encryptedStr()
 * encrypts with the values the service was given. IdlePeer and PortHolder instead occupy a
 * connection or a port for as long as they live.
 */
#include "Service.h"

#include "Crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {
// Tries a real bind on both loopback addresses and closes the socket again, so the answer holds
// for that moment and reserves nothing. On a machine without IPv6 loopback no port counts as free.
bool portFree(int port) {
    for (int family : {AF_INET, AF_INET6}) {
        int fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) return false;
        int one = 1;
        // Old connections still in TIME_WAIT would otherwise make the port look taken.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        close(fd);
        if (rc != 0) return false;
    }
    return true;
}

// One identity per test program: key generation is the slow part.
const Json::Value& seedSettings() {
    // A null value marks the seed as not made yet; later calls return the same object. Failures
    // abort the whole program, because no settings file can be written without a seed.
    static Json::Value seed;
    static std::string caPem;
    if (seed.isNull()) {
        static TempDir dir;
        std::string path = dir.path() + "/seed.json";
        std::string cmd =
            std::string(SEALGATE_SETUP_BIN) + " init --config " + path + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) std::abort();
        Json::CharReaderBuilder rb;
        std::istringstream in(readFile(path));
        std::string errs;
        if (!Json::parseFromStream(rb, in, &seed, &errs)) std::abort();
        // The certificate travels inside the seed as an extra member, which writeSettings() takes
        // out again before it writes the file.
        seed["ca_pem"] = readFile(dir.path() + "/sealgate-ca.pem");
    }
    return seed;
}

// Reads two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. A single digit left at the
// end is dropped, and std::stoi throws on a pair that doesn't start as a number.
std::string hexDecode(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
}  // namespace

int freePorts(int count) {
    // Process id and clock are mixed so that test programs running side by side are unlikely to
    // try the same ports in the same order.
    std::mt19937 rng(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 500; ++attempt) {
        // The base lies between 20000 and 49999. With a count of 3 and a base of 30000, ports
        // 30000, 30001 and 30002 must all be free, or a new base is drawn.
        int base = 20000 + static_cast<int>(rng() % 30000);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) ok = portFree(base + i);
        if (ok) return base;
    }
    return 0;
}

int tcpConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// When the connection fails, or for kTcp, no TLS object is made; trickle() then does nothing and
// handshake() stays false.
IdlePeer::IdlePeer(int port, Stage stage) : m_fd(tcpConnect(port)) {
    if (stage == kTcp || m_fd < 0) return;
    m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    m_ssl.reset(SSL_new(m_ctx.get()));
    SSL_set_fd(m_ssl.get(), m_fd);
    if (stage == kHandshake) {
        m_handshake = SSL_connect(m_ssl.get()) == 1;
    } else {
        // On a non-blocking socket SSL_connect returns as soon as it would have to wait for the
        // server's answer. Blocking mode comes back afterwards for whatever uses the descriptor
        // next.
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
        SSL_connect(m_ssl.get());  // sends the ClientHello and stops there
        fcntl(m_fd, F_SETFL, 0);
    }
}

IdlePeer::~IdlePeer() {
    // The TLS object goes before the descriptor it uses, which SSL_set_fd leaves for us to close.
    // OpenSSL's error queue belongs to the thread and not to this object, so leftovers are cleared
    // for the next TLS call made here.
    m_ssl.reset();
    if (m_fd >= 0) close(m_fd);
    ERR_clear_error();
}

void IdlePeer::trickle(const std::string& text, int gapMs, const std::atomic<bool>& stop) {
    if (!m_ssl) return;
    for (char c : text) {
        // Each byte is a write of its own, and `stop` is looked at before each one, so a raised
        // flag takes effect after the current gap at the latest once the write is done.
        if (stop || SSL_write(m_ssl.get(), &c, 1) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
}

// The sockets listen but nothing accepts from them, so a client may connect and will get no reply.
PortHolder::PortHolder(int port, bool bothFamilies) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    m_fds.push_back(fd);
    if (!bothFamilies) return;
    fd = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
    listen(fd, 1);
    m_fds.push_back(fd);
}

PortHolder::~PortHolder() {
    for (int fd : m_fds) close(fd);
}

std::string writeSettings(const std::string& dir, int firstPort, int portCount, int pauseMs,
                          int requestTimeoutMs) {
    // A copy, so the changes below don't reach the seed that later calls start from.
    Json::Value s = seedSettings();
    std::string ca = s["ca_pem"].asString();
    s.removeMember("ca_pem");
    s["listen"]["first_port"] = firstPort;
    s["listen"]["port_count"] = portCount;
    s["listen"]["pause_ms"] = pauseMs;
    s["listen"]["request_timeout_ms"] = requestTimeoutMs;
    // Tests drive the tokens themselves: no consent prompt, no PIN dialog,
    // and the token libraries of the build tree are trusted.
    s["access"]["ask"] = false;
    s["pin"]["program"] = "";
    s["tokens"]["libraries"] = Json::Value(Json::arrayValue);
    for (const char* lib : {SEALGATE_TEST_TOKEN_LIBS}) s["tokens"]["libraries"].append(lib);
    // Bare names come from a token folder of the test's own, never the machine's.
    const std::string tokens = dir + "/tokens";
    mkdir(tokens.c_str(), 0755);
    s["tokens"]["folders"] = Json::Value(Json::arrayValue);
    s["tokens"]["folders"].append(tokens);
    std::string path = dir + "/sealgate.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its mode is set and the path is returned.
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), s);
    chmod(path.c_str(), 0600);  // as init writes it: it holds the key's pass phrase
    std::ofstream(dir + "/sealgate-ca.pem") << ca;
    return path;
}

void patchSettings(const std::string& path, const std::string& patchJson) {
    Json::Value s, patch;
    Json::CharReaderBuilder rb;
    std::string errs;
    std::istringstream in(readFile(path)), pin(patchJson);
    if (!Json::parseFromStream(rb, in, &s, &errs) || !Json::parseFromStream(rb, pin, &patch, &errs))
        std::abort();
    // The merge goes two levels deep and replaces a member's value whole:
    // {"listen":{"pause_ms":5}} leaves the other listen members alone, while a patched array loses
    // its old elements. Unknown sections and members are added.
    for (const std::string& section : patch.getMemberNames())
        for (const std::string& key : patch[section].getMemberNames())
            s[section][key] = patch[section][key];
    // Rewriting the existing file keeps the mode that writeSettings() gave it.
    std::ofstream(path, std::ios::trunc) << Json::writeString(Json::StreamWriterBuilder(), s);
}

std::string requestKey() { return seedSettings()["request"]["key"].asString(); }
// The mask is stored as hex digits and decoded here; the key is used as the text it is.
std::string requestMask() { return hexDecode(seedSettings()["request"]["mask"].asString()); }

Service::~Service() { stop(); }

// The child's output goes to a log file, and the parent polls that file for the port lines for up
// to 10 seconds. `args` and `env` are applied in the child alone, so the test program's own
// environment stays as it was.
bool Service::start(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
    m_log = m_logDir.path() + "/service.log";
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SEALGATE_SERVICE_BIN));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SEALGATE_SERVICE_BIN, argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test program. 127 is the
        // shell's status for a command that couldn't be run.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first, and stop()
    // can signal it at once.
    setpgid(pid, pid);
    m_pid = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = output();
        // Gives the number right after `what`, or 0 while the line isn't in the log; atoi stops at
        // the first character that is no digit.
        auto portAfter = [&log](const std::string& what) {
            size_t at = log.find(what);
            return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + what.size());
        };
        m_port4 = portAfter("listening on 127.0.0.1 port ");
        m_port6 = portAfter("listening on ::1 port ");
        if (m_port4 && m_port6) return true;
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // The process has been reaped and its id may be given to another one, so stop() must
            // not signal it any more.
            m_pid = -1;
            m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // The other process may still come up or end; give it a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout m_pid stays set, so stop() or the destructor still ends the processes.
    return false;
}

// Polls because waitpid has no time limit. -1 stands for no process, for a timeout and for an end
// by signal alike; after a timeout the process is still held and can be waited for again.
int Service::waitExit(int timeoutMs) {
    if (m_pid < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void Service::stop() {
    if (m_pid > 0) {
        // The negative id signals the whole group, not just the first process. The check above
        // matters: with m_pid at -1 this would address process 1. Only the direct child can be
        // waited for, and that wait has no time limit.
        kill(-m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

std::string Service::output() const { return readFile(m_log); }

namespace {
std::string sessionKey(const std::string& host, int port) {
    return host + " " + std::to_string(port);
}
}  // namespace

TlsSessions::~TlsSessions() {
    for (auto& kept : m_sessions) SSL_SESSION_free(kept.second);
}

// The map still owns the session it returns, so callers must not free it, and a later keep() for
// the same host and port may.
SSL_SESSION* TlsSessions::find(const std::string& host, int port) const {
    auto kept = m_sessions.find(sessionKey(host, port));
    return kept == m_sessions.end() ? nullptr : kept->second;
}

void TlsSessions::keep(const std::string& host, int port, SSL_SESSION* session) {
    // A reference to the map's slot, which is null for a new key. If the same session comes back,
    // the caller's own reference keeps it alive through the free.
    SSL_SESSION*& kept = m_sessions[sessionKey(host, port)];
    if (kept) SSL_SESSION_free(kept);
    kept = session;
}

// Failures show in the result and not as errors: without a connection or handshake, `handshake` is
// false and `reply` empty.
Exchange exchange(const std::string& host, int port, const std::vector<std::string>& pieces,
                  const std::string& caFile, int timeoutMs, TlsSessions* sessions) {
    Exchange ex;
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return ex;
    // 1500 ms become 1 s and 500000 µs. The limit applies to each wait for data, in the handshake
    // too, and not to the exchange as a whole.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return ex;
    }
    // A client that checks nothing keeps one context, as a browser does:
    // making one costs about as much as the handshake's own work. One that
    // checks gets a new context, so an authority file written again is read again.
    static const SslCtxPtr plain(SSL_CTX_new(TLS_client_method()));
    SslCtxPtr checking;
    if (!caFile.empty()) {
        checking.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_load_verify_locations(checking.get(), caFile.c_str(), nullptr);
    }
    SslPtr ssl(SSL_new(caFile.empty() ? plain.get() : checking.get()));
    SSL_set_fd(ssl.get(), fd);
    // The certificate has to name this IP address. No verify mode is set, so a failed check
    // doesn't stop the handshake; it shows up in `verified`.
    if (!caFile.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    if (sessions && caFile.empty() && sessions->find(host, port))
        SSL_set_session(ssl.get(), sessions->find(host, port));
    if (SSL_connect(ssl.get()) == 1) {
        ex.handshake = true;
        ex.resumed = SSL_session_reused(ssl.get()) == 1;
        ex.verified = !caFile.empty() && SSL_get_verify_result(ssl.get()) == X509_V_OK;
        for (const auto& piece : pieces) {
            SSL_write(ssl.get(), piece.data(), static_cast<int>(piece.size()));
            // The pause lets the server read the pieces one by one; a request in a single piece is
            // not delayed.
            if (pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        char buf[16384];
        for (;;) {
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            // A close by the server, a timeout and an error all end the loop, and `reply` keeps
            // what came before.
            if (n <= 0) break;
            ex.reply.append(buf, static_cast<size_t>(n));
        }
        if (sessions && caFile.empty()) {
            // TLS 1.3 tickets arrive after the handshake: the newest one read.
            SSL_SESSION* session = SSL_get1_session(ssl.get());
            // SSL_get1_session gave us a reference of our own, which passes to `sessions` or is
            // freed here. A session that can't be resumed leaves the one kept earlier in place.
            if (session && SSL_SESSION_is_resumable(session)) sessions->keep(host, port, session);
            else SSL_SESSION_free(session);
            SSL_shutdown(ssl.get());
        }
    }
    ssl.reset();
    close(fd);
    ERR_clear_error();
    return ex;
}

std::string post(const std::string& host, int port, const std::string& body,
                 TlsSessions* sessions) {
    std::string req =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    return exchange(host, port, {req}, "", 10000, sessions).reply;
}

std::string get(const std::string& host, int port, const std::string& target) {
    return exchange(host, port, {"GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"}).reply;
}

namespace {
std::string ecb(const std::string& in, const std::string& key, bool enc) {
    return aes256Ecb(in, key, enc);
}

std::string b64(const std::string& in) { return base64(in); }

// Keeps ASCII letters, digits, '-', '_' and '.', and writes other bytes as two hex digits: '{' is
// 0x7B and becomes "%7B". Base64's '+' must be encoded too, since a query may read it as a space.
// The unsigned type keeps bytes above 127 from turning into negative values.
std::string percent(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
        else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}
}  // namespace

// A rankey passed in makes the result repeatable within one program run; it needs at least 32
// characters, as the mask loop reads that many. An empty one is replaced by 32 random letters and
// digits.
std::string encryptedStr(const std::string& command, const std::string& rankeyIn) {
    std::string rankey = rankeyIn;
    if (rankey.empty()) {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device rd;
        for (int i = 0; i < 32; ++i) rankey += alphabet[rd() % 62];
    }
    // Steps 1 to 4 of the pages' script.
    std::string proofKey = b64(ecb(rankey, requestKey(), false).substr(0, 32)).substr(0, 32);
    std::string datab = b64(ecb(rankey, proofKey, true));
    std::string mask = requestMask(), msgKey(32, '\0');
    for (size_t i = 0; i < 32; ++i) msgKey[i] = static_cast<char>(rankey[i] ^ mask[i]);
    std::string filled = command;
    // Rounds the length up to whole 16-byte blocks: 20 characters become 32 and 32 stay 32. Spaces
    // serve as filling because JSON allows them after the value.
    filled.resize((filled.size() + 15) / 16 * 16, ' ');
    std::string datac = b64(ecb(filled, msgKey, true));
    return percent(R"({"rankey":")" + rankey + R"(","datab":")" + datab + R"(","datac":")" + datac +
                   R"("})");
}

// The blank line belongs to the head. Without one the whole reply counts as head, and bodyOf()
// gives an empty string.
std::string headOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? reply : reply.substr(0, end + 4);
}

std::string bodyOf(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

}  // namespace testsupport
