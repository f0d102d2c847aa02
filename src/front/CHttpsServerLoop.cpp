// The event loop of CHttpsServer: accepts every pending connection, does the
// TLS handshakes and request reads of all of them side by side (non-blocking
// sockets, epoll), each with its own deadline, frames each request as its
// bytes come in, and hands the commands of complete requests to the worker
// threads, writing their answers when they come back. The loop itself never
// waits on a token or a dialog: a command that reaches no token is answered
// on it at once. A command waits while an earlier one of its session, or one
// on a token library it reaches, still runs; with listen.pause_ms set, also
// while such a token is still resting. The later commands of a session that
// waits wait behind it; the others go ahead.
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
#include <set>

#include "codec/Trace.h"
#include "front/CommandWorkers.h"
#include "front/HttpReplies.h"
#include "front/PeerUser.h"
#include "protocol/SealgateEntry.h"

using namespace front;

namespace {
constexpr uint64_t kListener = 0;
constexpr uint64_t kAnswers = UINT64_MAX;  // the workers' eventfd; connection ids never get there
constexpr size_t kReadChunk = 16384;

const char* processName(int family) { return family == 0 ? "v4" : "v6"; }

// One line per request on standard error: process, origin, what was done
// with it and how long it took from its last byte to its reply. Never the
// data of the command, its PIN, keys or signatures.
void logRequest(const RequestContext& context, const std::string& note, long ms) {
    std::string what;
    if (!note.empty()) what = note;
    else if (context.command.empty()) what = "no command (the request could not be read)";
    else what = PrintableText(context.command, 200) + ", code " + std::to_string(context.code);
    std::fprintf(stderr, "request %s from %s: %s, %ld ms\n", processName(context.process),
                 PrintableText(context.origin, 200).c_str(), what.c_str(), ms);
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
    m_workers = std::make_unique<CommandWorkers>(
        [this](uint64_t connection, PageRequest& page) { return Run(connection, page); },
        kMaxCommandThreads);
    ev.data.u64 = kAnswers;
    if (m_workers->WakeFd() < 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_workers->WakeFd(), &ev) != 0) {
        // Commands then run on the loop, as they did before the workers.
        sg_trace("the command threads cannot wake the event loop: %s", std::strerror(errno));
        m_workers.reset();
    }
    m_nextCommand = Clock::now();
    getosname();  // read once now, not at the first version query
    epoll_event events[64];
    for (;;) {
        Dispatch();
        int n = epoll_wait(m_epoll, events, 64, NextTimeoutMs());
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kListener) AcceptAll();
            else if (events[i].data.u64 == kAnswers) CollectAnswers();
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
                             processName(m_options.family), static_cast<unsigned>(uid));
            else
                std::fprintf(stderr,
                             "connection %s closed: its process's user cannot be found "
                             "(access.same_user_only)\n",
                             processName(m_options.family));
            close(fd);
            return;
        }
    }
    if (m_options.maxConnections > 0 &&
        m_connections.size() >= static_cast<size_t>(m_options.maxConnections)) {
        uint64_t oldest = OldestUnfinished();
        std::fprintf(stderr,
                     "connection %s dropped: %d connections held (listen.max_connections)\n",
                     processName(m_options.family), m_options.maxConnections);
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
        // Only a hang-up is watched for while the command waits or runs: the
        // peer is gone, and so is whoever would read the reply.
        case Stage::Queued:
        case Stage::Running: alive = before != c.stage; break;
    }
    if (!alive) {
        Close(id);
        return;
    }
    if (c.stage == Stage::Queued && before != Stage::Queued) {
        Watch(c, EPOLLRDHUP);
        c.page.address = AddressOf(c.page.command);
        c.session = c.page.origin + '\n' + c.page.address.session;
        m_queue.push_back(id);
        m_nextCommand = std::min(m_nextCommand, Clock::now());  // it may run at once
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
    const size_t limit = kRecvSize - 1;
    for (;;) {
        if (c.data.size() >= limit) return false;
        size_t room = std::min(kReadChunk, limit - c.data.size());
        size_t old = c.data.size();
        if (c.data.capacity() < old + room) {
            // Grown by hand, so that the bytes of the old buffer are wiped
            // rather than left behind in freed memory.
            std::string bigger;
            bigger.reserve(std::max(old + room, 2 * c.data.capacity()));
            bigger.assign(c.data);
            WipeString(c.data);
            c.data.swap(bigger);
        }
        c.data.resize(old + room);
        int r = SSL_read(c.ssl.get(), &c.data[old], static_cast<int>(room));
        c.data.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
        if (r <= 0) {
            int err = SSL_get_error(c.ssl.get(), r);
            if (!wants(err)) return false;
            Watch(c, eventsFor(err));
            return true;
        }
        HttpRequestParser::State state = c.parser.Parse(c.data);
        if (state == HttpRequestParser::State::Partial) continue;
        if (state == HttpRequestParser::State::Refused) {
            c.page.note = "refused: " + c.parser.Reason();
        } else {
            c.page = InterpretRequest(c.parser.Request(), m_options.secrets);
            c.parser.Request().Wipe();
        }
        WipeString(c.data);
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

bool CHttpsServer::Free(const Held& command, Clock::time_point now, Clock::time_point& wake) const {
    bool free = true;
    for (const std::string& library : command.locked)
        if (m_busyLibraries.count(library) != 0) free = false;
    for (const std::string& library : command.reached) {
        auto rest = m_restUntil.find(library);
        if (rest == m_restUntil.end() || rest->second <= now) continue;
        free = false;
        wake = std::min(wake, rest->second);
    }
    return free;
}

void CHttpsServer::Dispatch() {
    const Clock::time_point now = Clock::now();
    if (m_queue.empty() || now < m_nextCommand) return;
    for (auto rest = m_restUntil.begin(); rest != m_restUntil.end();)
        rest = rest->second <= now ? m_restUntil.erase(rest) : std::next(rest);

    // Sessions with a command still waiting: their later commands wait behind it.
    std::set<std::string> waiting;
    Clock::time_point wake = Clock::time_point::max();
    for (auto next = m_queue.begin(); next != m_queue.end();) {
        const uint64_t id = *next;
        auto found = m_connections.find(id);
        if (found == m_connections.end()) {
            next = m_queue.erase(next);
            continue;
        }
        Connection& c = found->second;
        const bool command =
            c.page.kind == PageRequest::Kind::Get || c.page.kind == PageRequest::Kind::Post;
        if (command && (waiting.count(c.session) != 0 || m_busySessions.count(c.session) != 0)) {
            waiting.insert(c.session);
            ++next;
            continue;
        }
        // Read only while no command of the session runs: the route depends
        // on what the session selected.
        CommandRoute route =
            command ? RouteOf(*m_options.pages, c.page.address, c.page.origin) : CommandRoute();
        // One command at a time per library: also a library the session only
        // holds objects of, since the command may let go of one.
        Held held{c.session, route.held, route.libraries};
        for (const std::string& library : route.libraries)
            if (std::find(held.locked.begin(), held.locked.end(), library) == held.locked.end())
                held.locked.push_back(library);
        if (!Free(held, now, wake)) {
            waiting.insert(c.session);
            ++next;
            continue;
        }
        next = m_queue.erase(next);
        if (route.libraries.empty() || !m_workers) {
            Answer answer = Run(id, c.page);
            Rest(route.libraries);
            Deliver(std::move(answer));
            continue;
        }
        m_busySessions.insert(c.session);
        m_busyLibraries.insert(held.locked.begin(), held.locked.end());
        m_running[id] = std::move(held);
        c.stage = Stage::Running;
        m_workers->Post(id, std::move(c.page));
        c.page.Wipe();
    }
    m_nextCommand = wake;
}

void CHttpsServer::Rest(const std::vector<std::string>& libraries) {
    if (m_options.pauseMs <= 0) return;
    const Clock::time_point done = Clock::now();
    for (const std::string& library : libraries)
        m_restUntil[library] = done + std::chrono::milliseconds(m_options.pauseMs);
}

void CHttpsServer::CollectAnswers() {
    for (Answer& answer : m_workers->TakeFinished()) {
        auto held = m_running.find(answer.connection);
        if (held != m_running.end()) {
            m_busySessions.erase(held->second.session);
            for (const std::string& library : held->second.locked) m_busyLibraries.erase(library);
            Rest(held->second.reached);
            m_running.erase(held);
        }
        // Dropped there when the peer hung up meanwhile.
        Deliver(std::move(answer));
    }
    m_nextCommand = Clock::now();  // what waited behind these may run now
}

void CHttpsServer::Deliver(Answer answer) {
    auto it = m_connections.find(answer.connection);
    if (it == m_connections.end()) return;
    Connection& c = it->second;
    const Clock::time_point now = Clock::now();
    logRequest(answer.context, answer.note, msBetween(c.complete, now));
    c.reply = std::move(answer.reply);
    c.stage = Stage::Writing;
    c.deadline = now + std::chrono::milliseconds(m_options.requestTimeoutMs);
    Watch(c, EPOLLOUT);
    if (!Write(c)) Close(c.id);
}

void CHttpsServer::ExpireDeadlines() {
    const Clock::time_point now = Clock::now();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        const Connection& c = it->second;
        auto next = std::next(it);
        // A connection whose command waits or runs has no deadline.
        if (!Waits(c) && c.deadline <= now) Close(it->first);
        it = next;
    }
}

int CHttpsServer::NextTimeoutMs() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, c] : m_connections)
        if (!Waits(c) && c.deadline < next) next = c.deadline;
    if (!m_queue.empty() && m_nextCommand < next) next = m_nextCommand;
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the wait does not end just before the deadline.
    return static_cast<int>(
               std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) +
           1;
}
