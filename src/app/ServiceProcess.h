#pragma once
// The service's two processes: the first binds 127.0.0.1 and ::1 on one
// port, serves IPv4 itself and keeps an IPv6 process running on the ::1
// socket; SIGTERM or SIGINT stops both.
#include <string>

class CHttpsServer;

// True in an IPv6 process started by the service, with the inherited
// listening socket in `fd`. Call first thing in main: it also closes every
// other descriptor the process inherited.
bool TakeInheritedListener(int& fd);

// The IPv6 process: ends with its parent, serves `fd`. Returns only on failure.
int RunIPv6Process(CHttpsServer& listener, int fd);

// The first process: takes the lock for `settingsPath`, binds the first of
// `portCount` ports from `firstPort` that is free on both loopback
// addresses, starts the IPv6 process and serves IPv4. Returns 1 when
// another service holds the lock or no port is free.
int RunService(CHttpsServer& listener, const std::string& settingsPath, int firstPort,
               int portCount);
