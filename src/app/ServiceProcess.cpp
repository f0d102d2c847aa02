#include "app/ServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/Settings.h"
#include "front/CHttpServer.h"

extern char** environ;

namespace {
const char kFdVariable[] = "SEALGATE_LISTEN_FD";
const char kParentVariable[] = "SEALGATE_PARENT_PID";
constexpr int kChildFd = 3;  // where the IPv6 process finds its socket
constexpr int kBacklog = 10;

int g_stopPipe[2] = {-1, -1};

void onStopSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = write(g_stopPipe[1], &b, 1);
    (void)ignored;
    errno = saved;
}

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    std::string line = "sealgate-service: ";
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    line += buf;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

struct Supervisor {
    std::string settingsPath;
    std::string lockPath;
    int lockFd = -1;
    int fd6 = -1;
    int port = 0;
    pid_t child = -1;

    void writeState() {
        std::string text = "pid " + std::to_string(getpid()) + "\nchild " + std::to_string(child) +
                           "\nport " + std::to_string(port) + "\nsettings " + settingsPath + "\n";
        if (ftruncate(lockFd, 0) == 0) {
            ssize_t ignored = pwrite(lockFd, text.data(), text.size(), 0);
            (void)ignored;
        }
    }

    // Starts this program again as the IPv6 process, on the ::1 socket.
    bool spawn() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, kFdVariable, sizeof kFdVariable - 1) != 0 &&
                std::strncmp(*e, kParentVariable, sizeof kParentVariable - 1) != 0)
                env.push_back(*e);
        env.push_back(std::string(kFdVariable) + "=" + std::to_string(kChildFd));
        env.push_back(std::string(kParentVariable) + "=" + std::to_string(getpid()));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string arg0 = "sealgate-service", arg1 = "--config";
        std::vector<char*> argv = {&arg0[0], &arg1[0], &settingsPath[0], nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fd6, kChildFd);
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            say("cannot start the IPv6 process: %s", std::strerror(rc));
            return false;
        }
        child = pid;
        writeState();
        return true;
    }

    // Waits for a stop signal for up to `ms` (-1: for ever) or until the
    // descriptor `other` becomes readable. True when asked to stop.
    bool waitStop(int ms, int other) {
        pollfd p[2] = {{g_stopPipe[0], POLLIN, 0}, {other, POLLIN, 0}};
        int r = poll(p, other >= 0 ? 2 : 1, ms);
        return r > 0 && (p[0].revents & POLLIN);
    }

    [[noreturn]] void stop() {
        if (child > 0) {
            kill(child, SIGTERM);
            int status;
            bool gone = false;
            for (int i = 0; i < 150 && !gone; ++i) {
                gone = waitpid(child, &status, WNOHANG) != 0;
                if (!gone) usleep(20000);
            }
            if (!gone) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        }
        // The lock file stays: the lock itself ends with the process.
        if (ftruncate(lockFd, 0) != 0) {
        }
        say("stopped");
        _exit(0);
    }

    // Restarts the IPv6 process whenever it ends; stops both on request.
    [[noreturn]] void run() {
        int delayMs = 0;
        for (;;) {
            while (child <= 0) {
                if (delayMs > 0 && waitStop(delayMs, -1)) stop();
                if (!spawn()) delayMs = std::min(std::max(delayMs * 2, 1000), 30000);
            }
            auto started = std::chrono::steady_clock::now();
            int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
            int status = 0;
            for (;;) {
                // Without pidfd (kernels before 5.3) the child is looked at four times a second.
                if (waitStop(pidfd >= 0 ? -1 : 250, pidfd)) {
                    if (pidfd >= 0) close(pidfd);
                    stop();
                }
                if (waitpid(child, &status, WNOHANG) == child) break;
            }
            if (pidfd >= 0) close(pidfd);
            // SIGTERM or SIGINT sent to the whole group (a terminal, a supervisor)
            // reaches this process a moment later: stop rather than restart.
            if (WIFSIGNALED(status) &&
                (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT) && waitStop(200, -1)) {
                child = -1;
                stop();
            }
            if (WIFSIGNALED(status))
                say("the IPv6 process (pid %d) was ended by signal %d (%s); starting a new one",
                    child, WTERMSIG(status), strsignal(WTERMSIG(status)));
            else
                say("the IPv6 process (pid %d) ended with status %d; starting a new one", child,
                    WEXITSTATUS(status));
            child = -1;
            // A process that keeps failing at once is started less and less often.
            bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
            delayMs = quick ? std::min(std::max(delayMs * 2, 1000), 30000) : 0;
        }
    }
};

Supervisor* g_supervisor = nullptr;  // lives for the whole process
}  // namespace

bool TakeInheritedListener(int& fd) {
    const char* value = std::getenv(kFdVariable);
    if (!value) return false;
    fd = std::atoi(value);
    // Nothing else of the first process is ours: not its connections, not its lock.
    for (int other = 3; other < 1024; ++other)
        if (other != fd) close(other);
    return fd >= 0;
}

int RunIPv6Process(CHttpsServer& listener, int fd) {
    // End with the first process, even when it is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const char* parent = std::getenv(kParentVariable);
    if (parent && getppid() != static_cast<pid_t>(std::atol(parent))) return 1;  // gone already
    unsetenv(kFdVariable);
    unsetenv(kParentVariable);
    // Ctrl-C in a terminal reaches both; the first process stops this one.
    signal(SIGINT, SIG_IGN);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (listener.AdoptListener(fd) != 0) return 1;
    listener.StartServer();
    return 1;
}

int RunService(CHttpsServer& listener, const std::string& settingsPath, int firstPort,
               int portCount) {
    auto* sup = new Supervisor;
    g_supervisor = sup;
    sup->settingsPath = settingsPath;
    sup->lockPath = LockFilePath(settingsPath);
    sup->lockFd = open(sup->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (sup->lockFd < 0) {
        say("cannot open the lock file %s: %s", sup->lockPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (flock(sup->lockFd, LOCK_EX | LOCK_NB) != 0) {
        char text[256] = {0};
        ssize_t n = pread(sup->lockFd, text, sizeof text - 1, 0);
        int pid = n > 4 && std::strncmp(text, "pid ", 4) == 0 ? std::atoi(text + 4) : 0;
        say("another sealgate-service (pid %d) already serves %s; stop it first", pid,
            settingsPath.c_str());
        return 1;
    }

    int fd4 = -1;
    for (int i = 0; i < portCount && fd4 < 0; ++i) {
        int port = firstPort + i;
        fd4 = BindLoopback(0, port, kBacklog);
        sup->fd6 = fd4 >= 0 ? BindLoopback(1, port, kBacklog) : -1;
        if (sup->fd6 < 0 && fd4 >= 0) {
            close(fd4);
            fd4 = -1;
        }
        if (fd4 >= 0) sup->port = port;
    }
    if (fd4 < 0) {
        say("no port of %d to %d is free on both 127.0.0.1 and ::1", firstPort,
            firstPort + portCount - 1);
        return 1;
    }
    // Well above the descriptor the IPv6 process finds it on, so that the
    // copy there is always a fresh one (without close-on-exec).
    if (sup->fd6 <= kChildFd + 7) {
        int high = fcntl(sup->fd6, F_DUPFD_CLOEXEC, kChildFd + 8);
        close(sup->fd6);
        sup->fd6 = high;
    }

    if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    sup->writeState();
    std::thread([sup] { sup->run(); }).detach();
    if (listener.AdoptListener(fd4) != 0) return 1;
    listener.StartServer();
    return 1;
}
