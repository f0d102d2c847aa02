#include "token/TokenHostMain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "token/TokenHostProtocol.h"

namespace {

constexpr int kLibraryFd = 3;
constexpr int kSocketFd = 4;

std::atomic<bool> g_inCall{false};

// Ends the process when the service's end of the socket closes while a
// library call is stuck, so that nothing is left behind the service. Between
// calls the loop itself sees the end and closes the token first.
void watchService(int fd) {
    for (;;) {
        pollfd p = {fd, POLLRDHUP, 0};
        const int r = poll(&p, 1, -1);
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            if (g_inCall) _exit(0);
            usleep(100000);
        }
    }
}

}  // namespace

int RunTokenHost(int argc, char** argv) {
    // PINs pass through this process: no core file, no reading of its memory.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    int type = 0;
    std::string name;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--type") == 0) type = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
    }
    if ((type != kTokenSkf && type != kTokenPkcs11) || fcntl(kLibraryFd, F_GETFD) < 0 ||
        fcntl(kSocketFd, F_GETFD) < 0) {
        std::fprintf(stderr,
                     "sealgate-token-host: started by sealgate-service only, with a library on "
                     "descriptor 3 and a socket on descriptor 4\n");
        return 2;
    }
    fcntl(kSocketFd, F_SETFD, FD_CLOEXEC);
    std::thread(watchService, kSocketFd).detach();

    TokenHostHello hello;
    std::unique_ptr<TokenBackend> backend =
        OpenTokenBackend(type, LibraryFile(kLibraryFd, name), hello.opened);
    if (backend) {
        hello.pinIncorrectCode = backend->PinIncorrectCode();
        hello.notLoggedInCode = backend->NotLoggedInCode();
    } else if (hello.opened.ok()) {
        hello.opened = TokenResult::Of(TokenStatus::Failed, 0);
    }
    const int status = ServeTokenCalls(backend.get(), hello, kSocketFd, &g_inCall);
    if (backend) backend->Close();
    // The library's own exit-time code is not ours to run after the service left.
    std::fflush(stderr);
    _exit(status);
}
