// The lines of /proc/net/tcp and tcp6 that name a socket's owner: addresses
// in the kernel's own print form, and the row of the peer's socket.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "front/PeerUser.h"

namespace {
sockaddr_storage address(const char* text, int port) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(s).sin_addr) == 1) {
        reinterpret_cast<sockaddr_in&>(s).sin_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(s).sin_port = htons(static_cast<uint16_t>(port));
    } else {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(s).sin6_addr);
        reinterpret_cast<sockaddr_in6&>(s).sin6_family = AF_INET6;
        reinterpret_cast<sockaddr_in6&>(s).sin6_port = htons(static_cast<uint16_t>(port));
    }
    return s;
}

// Lines as a little-endian kernel prints them: a listener, the peer's socket
// of another user, the service's own end, and a closed connection's leftover.
const char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1500 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 "
    "1 0\n"
    "   1: 0100007F:A3F2 0100007F:1500 01 00000000:00000000 00:00000000 00000000  1001        0 2 "
    "1 0\n"
    "   2: 0100007F:1500 0100007F:A3F2 01 00000000:00000000 00:00000000 00000000  1000        0 3 "
    "1 0\n"
    "   3: 0100007F:A3F3 0100007F:1500 06 00000000:00000000 03:00000F89 00000000     0        0 0 "
    "3 0\n";
const char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:A3F2 00000000000000000000000001000000:1500 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 4 1 0\n";
}  // namespace

TEST(PeerUser, AddressesInTheKernelsPrintForm) {
    if (htonl(1) == 1) GTEST_SKIP() << "the fixture lines are those of a little-endian kernel";
    EXPECT_EQ(procNetAddress(address("127.0.0.1", 5376)), "0100007F:1500");
    EXPECT_EQ(procNetAddress(address("192.168.1.2", 41970)), "0201A8C0:A3F2");
    EXPECT_EQ(procNetAddress(address("::1", 5376)), "00000000000000000000000001000000:1500");
    EXPECT_EQ(procNetAddress(address("::ffff:127.0.0.1", 80)),
              "0000000000000000FFFF00000100007F:0050");
    EXPECT_EQ(procNetAddress(sockaddr_storage{}), "");
}

TEST(PeerUser, FindsThePeersRowOnly) {
    struct Case {
        const char* table;
        const char* local;
        const char* remote;
        bool found;
        uid_t uid;
    };
    const Case cases[] = {
        {kTcp, "0100007F:A3F2", "0100007F:1500", true, 1001},  // the peer's end, not ours (1000)
        {kTcp, "0100007F:1500", "0100007F:A3F2", true,
         1000},  // the other way round: the service's end
        {kTcp, "0100007F:A3F3", "0100007F:1500", false, 0},  // TIME_WAIT is no one's
        {kTcp, "0100007F:A3F4", "0100007F:1500", false, 0},  // not there
        {kTcp6, "00000000000000000000000001000000:A3F2", "00000000000000000000000001000000:1500",
         true, 1002},
        {"", "0100007F:A3F2", "0100007F:1500", false, 0},
    };
    for (const auto& c : cases) {
        uid_t uid = 4242;
        EXPECT_EQ(findSocketOwner(c.table, c.local, c.remote, uid), c.found) << c.local;
        if (c.found) {
            EXPECT_EQ(uid, c.uid) << c.local;
        }
    }
}
