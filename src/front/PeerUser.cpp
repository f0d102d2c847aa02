#include "front/PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

std::string procNetAddress(const sockaddr_storage& address) {
    char text[48];
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        uint32_t w[4];
        std::memcpy(w, &a.sin6_addr, sizeof w);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                      ntohs(a.sin6_port));
    } else {
        return std::string();
    }
    return text;
}

bool findSocketOwner(const std::string& table, const std::string& local, const std::string& remote,
                     uid_t& uid) {
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string sl, loc, rem, st, queues, timer, retransmits;
        long owner = -1;
        if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> owner))
            continue;
        // A socket in TIME_WAIT (06) is a closed connection's leftover, owned by no one.
        if (loc == local && rem == remote && st != "06") {
            uid = static_cast<uid_t>(owner);
            return true;
        }
    }
    return false;
}

namespace {
std::string readTable(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kernel's own look-up of one TCP socket by its four addresses (sock_diag):
// the same table /proc/net/tcp prints, without reading all of it, which on a
// busy machine (hundreds of closed connections waiting) costs milliseconds.
bool diagOwner(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid) {
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = static_cast<uint8_t>(local.ss_family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& m = reinterpret_cast<const sockaddr_in&>(remote);
        r.id.idiag_sport = l.sin_port;
        r.id.idiag_dport = m.sin_port;
        std::memcpy(r.id.idiag_src, &l.sin_addr, 4);
        std::memcpy(r.id.idiag_dst, &m.sin_addr, 4);
    } else {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& m = reinterpret_cast<const sockaddr_in6&>(remote);
        r.id.idiag_sport = l.sin6_port;
        r.id.idiag_dport = m.sin6_port;
        std::memcpy(r.id.idiag_src, &l.sin6_addr, 16);
        std::memcpy(r.id.idiag_dst, &m.sin6_addr, 16);
    }
    bool found = false;
    if (send(nl, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char reply[8192];
        ssize_t n = recv(nl, reply, sizeof reply, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A socket in TIME_WAIT is a closed connection's leftover, owned by no one.
            if (d->idiag_state != 6) {
                uid = d->idiag_uid;
                found = true;
            }
        }
    }
    close(nl);
    return found;
}

// An IPv4 address as an IPv6 socket connected to it names it (::ffff:a.b.c.d).
sockaddr_storage mapped(const sockaddr_storage& v4) {
    sockaddr_storage out{};
    const auto& a = reinterpret_cast<const sockaddr_in&>(v4);
    auto& b = reinterpret_cast<sockaddr_in6&>(out);
    b.sin6_family = AF_INET6;
    b.sin6_port = a.sin_port;
    b.sin6_addr.s6_addr[10] = 0xff;
    b.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&b.sin6_addr.s6_addr[12], &a.sin_addr, 4);
    return out;
}
}  // namespace

bool peerUid(int fd, uid_t& uid) {
    sockaddr_storage ours{}, theirs{};
    socklen_t l1 = sizeof ours, l2 = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &l1) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &l2) != 0)
        return false;
    // The peer's socket: its local end is our remote end and the other way round.
    if (diagOwner(theirs, ours, uid)) return true;
    if (ours.ss_family == AF_INET) {
        if (findSocketOwner(readTable("/proc/net/tcp"), procNetAddress(theirs),
                            procNetAddress(ours), uid))
            return true;
        // An IPv6 socket may have reached our IPv4 address through a mapped one.
        return findSocketOwner(readTable("/proc/net/tcp6"), procNetAddress(mapped(theirs)),
                               procNetAddress(mapped(ours)), uid);
    }
    return findSocketOwner(readTable("/proc/net/tcp6"), procNetAddress(theirs),
                           procNetAddress(ours), uid);
}
