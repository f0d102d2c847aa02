#pragma once
// Which local user a loopback TCP peer belongs to: the kernel's socket tables
// (/proc/net/tcp and tcp6) name the owner of the peer's end of a connection.
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

// The table line key of an address as /proc/net/tcp(6) prints it: the address
// in hex, 32-bit words in host byte order, then ":" and the port in hex
// ("0100007F:14F0" for 127.0.0.1:5360). Empty for other families.
std::string procNetAddress(const sockaddr_storage& address);

// Searches one table (the text of /proc/net/tcp or tcp6) for the socket whose
// local end is `local` and remote end `remote`, both in procNetAddress form;
// true with its owner in `uid` when found.
bool findSocketOwner(const std::string& table, const std::string& local, const std::string& remote,
                     uid_t& uid);

// The owner of the process socket at the other end of the accepted loopback
// connection `fd`; false when it cannot be found.
bool peerUid(int fd, uid_t& uid);
