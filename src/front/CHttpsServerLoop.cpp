// The event loop of CHttpsServer: accepts every pending connection, does the
// TLS handshakes and request reads of all of them side by side (non-blocking
// sockets, epoll), each with its own deadline, and runs the commands of
// complete requests one at a time in the order the requests came in.
#include "front/CHttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "codec/Trace.h"
#include "front/HttpReplies.h"
#include "front/PeerUser.h"

using namespace front;

namespace {
constexpr uint64_t kListener = 0;
constexpr size_t kReadChunk = 16384;

const char* processName() { return ipflag == 0 ? "v4" : "v6"; }

// Text from the request made safe for one log line.
std::string printable(const std::string& text, size_t max = 200) {
    std::string out;
    for (char c : text.substr(0, max)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    return out;
}

// One line per request on standard error: process, origin, what was done
// with it and how long it took from its last byte to its reply. Never the
// data of the command, its PIN, keys or signatures.
void logRequest(const RequestContext& context, const std::string& note, long ms) {
    std::string what;
    if (!note.empty()) what = note;
    else if (context.command.empty()) what = "no command (the request could not be read)";
    else what = printable(context.command) + ", code " + std::to_string(context.code);
    std::fprintf(stderr, "request %s from %s: %s, %ld ms\n", processName(),
                 printable(context.origin).c_str(), what.c_str(), ms);
}

// The Content-Length value as the request parser will read it: the rest of
// the last header line that holds "Content-Length: ". False when none.
bool contentLengthText(const std::string& data, size_t headerEnd, std::string& out) {
    bool found = false;
    for (size_t pos = 0;;) {
        size_t eol = data.find("\r\n", pos);
        if (eol == std::string::npos || eol == pos || eol > headerEnd) break;
        size_t cl = data.find("Content-Length: ", pos);
        if (cl != std::string::npos && cl < eol) {
            out = data.substr(cl + 16, eol - cl - 16);
            found = true;
        }
        pos = eol + 2;
    }
    return found;
}

enum class Completeness { Partial, Complete, Refuse };

// Whether the bytes read so far hold a whole request: its header, and for a
// POST the body its Content-Length announces.
Completeness completeness(const std::string& data, size_t limit) {
    size_t headerEnd = data.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return Completeness::Partial;
    if (data.compare(0, 5, "POST ") != 0) return Completeness::Complete;
    std::string lengthText;
    if (!contentLengthText(data, headerEnd, lengthText)) return Completeness::Complete;
    // A length that is not plain decimal, or that cannot fit, is refused now
    // rather than waited for.
    if (lengthText.empty() || lengthText.size() > 7 ||
        lengthText.find_first_not_of("0123456789") != std::string::npos)
        return Completeness::Refuse;
    size_t want = std::strtoul(lengthText.c_str(), nullptr, 10);
    size_t bodyStart = headerEnd + 4;
    if (want > limit - bodyStart) return Completeness::Refuse;
    return data.size() - bodyStart >= want ? Completeness::Complete : Completeness::Partial;
}

long msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

bool wants(int err) { return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE; }
uint32_t eventsFor(int err) { return err == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN; }
}  // namespace

void CHttpsServer::StartServer() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListener;
    int flags = fcntl(server, F_GETFL, 0);
    if (flags >= 0) fcntl(server, F_SETFL, flags | O_NONBLOCK);
    if (m_epoll < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, server, &ev) != 0) {
        sg_trace("the event loop cannot be set up: %s", std::strerror(errno));
        return;
    }
    m_nextCommand = Clock::now();
    epoll_event events[64];
    for (;;) {
        RunNext();
        int n = epoll_wait(m_epoll, events, 64, NextTimeoutMs());
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kListener) AcceptAll();
            else Advance(events[i].data.u64);
        }
        ExpireDeadlines();
    }
}

void CHttpsServer::AcceptAll() {
    for (;;) {
        int fd = accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            Admit(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
            // Out of descriptors: make room as the bound on connections does,
            // else the listener would stay readable and the loop spin.
            uint64_t oldest = OldestUnfinished();
            if (oldest != 0) {
                Close(oldest);
                continue;
            }
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) sg_trace("accept: %s", std::strerror(errno));
        return;
    }
}

void CHttpsServer::Admit(int fd) {
    if (m_options.sameUserOnly) {
        uid_t uid;
        bool found = peerUid(fd, uid);
        if (!found || uid != geteuid()) {
            // Closed before TLS: another user's page goes on to its own service.
            if (found)
                std::fprintf(stderr,
                             "connection %s closed: its process belongs to user %u "
                             "(access.same_user_only)\n",
                             processName(), static_cast<unsigned>(uid));
            else
                std::fprintf(stderr,
                             "connection %s closed: its process's user cannot be found "
                             "(access.same_user_only)\n",
                             processName());
            close(fd);
            return;
        }
    }
    if (m_options.maxConnections > 0 &&
        m_connections.size() >= static_cast<size_t>(m_options.maxConnections)) {
        uint64_t oldest = OldestUnfinished();
        std::fprintf(stderr,
                     "connection %s dropped: %d connections held (listen.max_connections)\n",
                     processName(), m_options.maxConnections);
        if (oldest == 0) {
            // Every connection held has its request in: the newcomer waits no turn.
            close(fd);
            return;
        }
        Close(oldest);
    }

    int one = 1;
    // Without it the reply waits for the peer's delayed acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id = m_nextId++;
    Connection& c = m_connections[id];
    c.id = id;
    c.fd = fd;
    c.deadline = Clock::now() + std::chrono::milliseconds(m_options.requestTimeoutMs);
    c.ssl.reset(ssl_ctx ? SSL_new(ssl_ctx.get()) : nullptr);
    if (!c.ssl || SSL_set_fd(c.ssl.get(), fd) != 1) {
        Close(id);
        return;
    }
    Watch(c, EPOLLIN);
    Advance(id);
}

uint64_t CHttpsServer::OldestUnfinished() const {
    // Ids grow with arrival: the first unfinished one in the map is the oldest.
    for (const auto& [id, c] : m_connections)
        if (c.stage == Stage::Handshake || c.stage == Stage::Reading) return id;
    return 0;
}

void CHttpsServer::Advance(uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;  // closed earlier in this round
    Connection& c = it->second;
    const Stage before = c.stage;
    bool alive = true;
    switch (c.stage) {
        case Stage::Handshake:
            alive = Handshake(c) && (c.stage != Stage::Reading || Read(c));
            break;
        case Stage::Reading: alive = Read(c); break;
        case Stage::Writing: alive = Write(c); break;
        case Stage::Queued: break;
    }
    if (!alive) {
        Close(id);
        return;
    }
    if (c.stage == Stage::Queued && before != Stage::Queued) {
        // Nothing to watch until its turn comes: a peer that hangs up meanwhile
        // is noticed when the reply is written.
        Watch(c, 0);
        m_queue.push_back(id);
    }
}

bool CHttpsServer::Handshake(Connection& c) {
    int r = SSL_accept(c.ssl.get());
    if (r == 1) {
        c.stage = Stage::Reading;
        return true;
    }
    int err = SSL_get_error(c.ssl.get(), r);
    if (!wants(err)) return false;
    Watch(c, eventsFor(err));
    return true;
}

bool CHttpsServer::Read(Connection& c) {
    const size_t limit = kRecvSize - 1;  // the buffer always ends with a zero byte
    for (;;) {
        if (c.data.size() >= limit) return false;
        size_t room = std::min(kReadChunk, limit - c.data.size());
        size_t old = c.data.size();
        c.data.resize(old + room);
        int r = SSL_read(c.ssl.get(), &c.data[old], static_cast<int>(room));
        c.data.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
        if (r <= 0) {
            int err = SSL_get_error(c.ssl.get(), r);
            if (!wants(err)) return false;
            Watch(c, eventsFor(err));
            return true;
        }
        Completeness state = completeness(c.data, limit);
        if (state == Completeness::Partial) continue;
        c.refuse = state == Completeness::Refuse;
        c.stage = Stage::Queued;
        c.complete = Clock::now();
        return true;
    }
}

bool CHttpsServer::Write(Connection& c) {
    while (c.written < c.reply.size()) {
        int r = SSL_write(c.ssl.get(), c.reply.data() + c.written,
                          static_cast<int>(c.reply.size() - c.written));
        if (r <= 0) {
            int err = SSL_get_error(c.ssl.get(), r);
            if (!wants(err)) return false;  // the peer is gone: nothing to report
            Watch(c, eventsFor(err));
            return true;
        }
        c.written += static_cast<size_t>(r);
    }
    // The whole reply is out: send the close notification once, without
    // waiting for the peer's, and close.
    SSL_shutdown(c.ssl.get());
    return false;
}

void CHttpsServer::Watch(Connection& c, uint32_t events) {
    if (events == c.events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    int op = c.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (epoll_ctl(m_epoll, op, c.fd, &ev) == 0 || events == 0) c.events = events;
}

void CHttpsServer::Close(uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    Connection& c = it->second;
    if (c.events != 0 && m_epoll >= 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    c.ssl.reset();
    if (c.fd >= 0) close(c.fd);
    m_connections.erase(it);
    ERR_clear_error();
}

void CHttpsServer::RunNext() {
    if (m_queue.empty() || Clock::now() < m_nextCommand) return;
    uint64_t id = m_queue.front();
    m_queue.pop_front();
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    Connection& c = it->second;

    RequestContext context;
    std::string note;
    if (c.refuse) {
        c.reply = kRefusal;
        note = "refused: Content-Length not a number that fits";
        context.process = ipflag;
    } else {
        // The request is parsed from the one receive buffer of the process;
        // only the bytes it used are cleared afterwards.
        size_t n = c.data.size();
        std::memcpy(m_recvData, c.data.data(), n);
        c.reply = Respond(n, context, note);
        std::memset(m_recvData, 0, n);
    }
    std::string().swap(c.data);
    const Clock::time_point done = Clock::now();
    logRequest(context, note, msBetween(c.complete, done));

    c.stage = Stage::Writing;
    c.deadline = done + std::chrono::milliseconds(m_options.requestTimeoutMs);
    // The next command waits for the pause; handshakes and reads go on meanwhile.
    m_nextCommand = done + std::chrono::milliseconds(m_options.pauseMs);
    Watch(c, EPOLLOUT);
    if (!Write(c)) Close(id);
}

void CHttpsServer::ExpireDeadlines() {
    const Clock::time_point now = Clock::now();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        const Connection& c = it->second;
        auto next = std::next(it);
        // A connection queued for its command has no deadline: it waits its turn.
        if (c.stage != Stage::Queued && c.deadline <= now) Close(it->first);
        it = next;
    }
}

int CHttpsServer::NextTimeoutMs() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, c] : m_connections)
        if (c.stage != Stage::Queued && c.deadline < next) next = c.deadline;
    if (!m_queue.empty() && m_nextCommand < next) next = m_nextCommand;
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the wait does not end just before the deadline.
    return static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) +
           1;
}
