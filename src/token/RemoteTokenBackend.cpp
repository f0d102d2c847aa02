/*
 * Runs a token library in a host process of its own and forwards the token calls to it over a
 * socket pair, so a library that crashes or hangs takes down only that host. startHost forks the
 * host and waits for its hello; exchange then sends one request and reads one reply while holding
 * m_mutex. A host that dies, misses the deadline or sends an unreadable reply is ended by
 * replaceHost, and the next exchange starts another. The failed call itself is not repeated. m_pid
 * and m_socket are set and cleared together, and a negative m_pid means that no host is running.
 */
#include "token/RemoteTokenBackend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/Trace.h"

namespace {

// The family's own codes: the failure a dead host answers, and the two a
// caller needs before the host has said them itself.
constexpr uint32_t kSarFail = 0x0A000001;
constexpr uint32_t kSarPinIncorrect = 0x0A000024;
constexpr uint32_t kSarUserNotLoggedIn = 0x0A00002D;
constexpr uint32_t kCkrGeneralError = 0x00000005;
constexpr uint32_t kCkrPinIncorrect = 0x000000A0;
constexpr uint32_t kCkrUserNotLoggedIn = 0x00000101;

// Where the host finds its two descriptors.
constexpr int kHostLibraryFd = 3;
// Must stay the higher of the two, because the child closes everything above it before exec.
constexpr int kHostSocketFd = 4;

// "/usr/bin/svc" gives "/usr/bin" and "svc" gives ".". "/svc" gives an empty text, which still
// works because the callers add a slash and a name.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool isExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Closes every descriptor from `first` up; safe between fork and exec.
void closeFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0u, 0) == 0) return;
#endif
    // Reached when the headers lack close_range or the kernel refuses it. Closing a number that is
    // not open merely fails.
    for (int fd = first; fd < 65536; ++fd) close(fd);
}

// Takes a status from waitpid, so the child must already be reaped. An exit with 127 gives "ended
// with status 127", which is also what a failed exec in startHost looks like.
std::string describeEnd(int status) {
    char text[128];
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "was ended by signal %d (%s)", WTERMSIG(status),
                      strsignal(WTERMSIG(status)));
    else std::snprintf(text, sizeof text, "ended with status %d", WEXITSTATUS(status));
    return text;
}

}  // namespace

// The environment variable wins unless it is empty; then come the folder of the running program
// and the lib folder beside it.
std::string TokenHostProgram() {
    if (const char* named = std::getenv("SEALGATE_TOKEN_HOST"); named && *named) return named;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "sealgate-token-host";
    // readlink does not end the text itself; the size passed above leaves room for this byte.
    self[n] = '\0';
    const std::string folder = folderOf(self);
    for (const std::string& candidate :
         {folder + "/sealgate-token-host", folder + "/../lib/sealgate/sealgate-token-host"})
        if (isExecutable(candidate)) return candidate;
    // With no executable candidate the first path is still returned, so the failure shows up when
    // the host is started.
    return folder + "/sealgate-token-host";
}

RemoteTokenBackend::RemoteTokenBackend(int type, LibraryFile file, const TokenHostOptions& options)
    : m_type(type), m_file(std::move(file)), m_options(options) {
    if (m_options.program.empty()) m_options.program = TokenHostProgram();
    const bool skf = type == kTokenSkf;
    // Stands in until a host has sent its hello. startHost replaces the whole of m_hello, these
    // codes included.
    m_hello.opened = failure();
    m_hello.pinIncorrectCode = skf ? kSarPinIncorrect : kCkrPinIncorrect;
    m_hello.notLoggedInCode = skf ? kSarUserNotLoggedIn : kCkrUserNotLoggedIn;
}

// Returns null when the host or its library does not start, with the reason in `result`.
std::unique_ptr<RemoteTokenBackend> RemoteTokenBackend::Start(int type, LibraryFile file,
                                                              const TokenHostOptions& options,
                                                              TokenResult& result) {
    std::unique_ptr<RemoteTokenBackend> backend(
        new RemoteTokenBackend(type, std::move(file), options));
    // startHost expects the mutex to be held. The lock is declared after backend, so on failure it
    // is released before the destructor of backend locks the same mutex; the other order would
    // lock it twice.
    std::lock_guard<std::mutex> lock(backend->m_mutex);
    if (!backend->startHost(result)) return nullptr;
    return backend;
}

RemoteTokenBackend::~RemoteTokenBackend() {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopHost();
}

pid_t RemoteTokenBackend::HostPid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pid;
}

// The answer when no host could give one, in the code family of the library's type.
TokenResult RemoteTokenBackend::failure() const {
    return TokenResult::Of(TokenStatus::Failed, m_type == kTokenSkf ? kSarFail : kCkrGeneralError);
}

// Call with the mutex held and no host running. `result` is a failure until the hello replaces it,
// and a false return leaves no host behind.
bool RemoteTokenBackend::startHost(TokenResult& result) {
    result = failure();
    int sv[2];
    // Close-on-exec keeps both ends out of other programs this process starts. A stray copy of our
    // end would keep the connection open, and the host would not see it close.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::fprintf(stderr, "sealgate-service: token library %s: no socket for its host: %s\n",
                     PrintableText(m_file.Name()).c_str(), std::strerror(errno));
        return false;
    }
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Everything the child needs is made before fork: it only moves
    // descriptors and calls exec.
    const std::string typeText = std::to_string(m_type);
    // After a fork the child has only the calling thread, and another thread may have held the
    // allocator's lock at that moment, so building this list in the child could hang.
    std::vector<char*> argv = {
        const_cast<char*>(m_options.program.c_str()), const_cast<char*>("--type"),
        const_cast<char*>(typeText.c_str()),          const_cast<char*>("--name"),
        const_cast<char*>(m_file.Name().c_str()),     nullptr};
    // The file stays with this object, so every later host is given the same opened library.
    const int libraryFd = m_file.Fd();
    const pid_t pid = fork();
    if (pid == 0) {
        // Out of the way of 3 and 4 first, then into place (dup2 clears close-on-exec).
        const int lib = fcntl(libraryFd, F_DUPFD_CLOEXEC, 10);
        // Were sv[1] descriptor 3, putting the library straight onto 3 would close the socket
        // before it reached 4.
        const int sock = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        if (lib < 0 || sock < 0 || dup2(lib, kHostLibraryFd) < 0 || dup2(sock, kHostSocketFd) < 0)
            _exit(127);
        // Standard input leads nowhere; standard output and error are the
        // log (the host's own trace lines, and whatever a library prints),
        // never a connection of the service's.
        if (devNull >= 0) dup2(devNull, 0);
        // F_GETFD only asks whether descriptor 2 is open; without a standard error the output goes
        // to /dev/null.
        if (fcntl(2, F_GETFD) >= 0) dup2(2, 1);
        else if (devNull >= 0) dup2(devNull, 1);
        // Also drops the temporary copies at 10 and above, and whatever was opened without
        // close-on-exec.
        closeFrom(kHostSocketFd + 1);
        execv(argv[0], argv.data());
        // Reached only when exec failed. _exit skips the exit handlers and buffered output copied
        // from the parent; the parent sees the socket close before any hello.
        _exit(127);
    }
    // Saved at once, since the close calls below may change errno before the message is printed.
    const int forkErrno = errno;
    // While the parent held this end too, the death of the host would not show as a closed
    // connection.
    close(sv[1]);
    if (devNull >= 0) close(devNull);
    if (pid < 0) {
        close(sv[0]);
        std::fprintf(stderr, "sealgate-service: token library %s: cannot start its host: %s\n",
                     PrintableText(m_file.Name()).c_str(), std::strerror(forkErrno));
        return false;
    }
    // Set before the hello is awaited, because replaceHost needs both to end and reap a host that
    // fails to send one.
    m_pid = pid;
    m_socket = sv[0];
    std::string message;
    TokenHostHello hello;
    const TransferStatus st = ReceiveHostMessage(m_socket, message, m_options.callTimeoutMs);
    if (st != TransferStatus::Ok || !DecodeHello(message, hello)) {
        replaceHost(TokenCall::Open, st == TransferStatus::TimedOut ? "deadline" : "hello");
        return false;
    }
    m_hello = hello;
    // The host runs but could not open the library: its own result goes to the caller, and the
    // host is stopped as it has nothing to serve.
    if (!hello.opened.ok()) {
        result = hello.opened;
        stopHost();
        return false;
    }
    result = hello.opened;
    return true;
}

void RemoteTokenBackend::stopHost() {
    if (m_pid < 0) return;
    // The host ends when its socket closes; one that does not (a library
    // stuck in a call) is killed after a moment.
    close(m_socket);
    m_socket = -1;
    int status = 0;
    bool gone = false;
    // 200 rounds of 5 ms give the host about one second to end. waitpid answers 0 while it still
    // runs and its pid once it is reaped.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = waitpid(m_pid, &status, WNOHANG) == m_pid;
        if (!gone) usleep(5000);
    }
    if (!gone) {
        kill(m_pid, SIGKILL);
        // Waits until the killed host is reaped, so that no zombie is left; a signal that
        // interrupts the wait only repeats it.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

// Ends the host after a failed exchange and logs how it went. Of the reasons passed in, only
// "deadline" changes the course: that host is killed at once, while any other gets about a second
// to end by itself, so that its exit status can be logged.
void RemoteTokenBackend::replaceHost(TokenCall call, const char* why) {
    if (m_pid < 0) return;
    const bool deadline = std::strcmp(why, "deadline") == 0;
    int status = 0;
    bool gone = false;
    if (!deadline) {
        // The socket closed: the host is ending, or closed it and goes on.
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!gone) usleep(5000);
        }
    }
    if (!gone) {
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(m_socket);
    m_socket = -1;
    const std::string library = PrintableText(m_file.Name());
    // describeEnd is used only when the host ended by itself; in the other two cases the status
    // would merely show our own SIGKILL.
    if (deadline)
        std::fprintf(stderr,
                     "sealgate-service: token library %s: %s took longer than %d ms; its host "
                     "(pid %d) was killed and the next call starts a new one\n",
                     library.c_str(), TokenCallName(call), m_options.callTimeoutMs, m_pid);
    else if (gone)
        std::fprintf(stderr,
                     "sealgate-service: token library %s: its host (pid %d) %s during %s; the "
                     "next call starts a new one\n",
                     library.c_str(), m_pid, describeEnd(status).c_str(), TokenCallName(call));
    else
        std::fprintf(stderr,
                     "sealgate-service: token library %s: its host (pid %d) stopped answering "
                     "during %s and was killed; the next call starts a new one\n",
                     library.c_str(), m_pid, TokenCallName(call));
    std::fflush(stderr);
    // Cleared last, because the messages above still print the pid.
    m_pid = -1;
}

// Needs the mutex held. Ok means only that a reply arrived; the token's own result is still inside
// it.
TokenResult RemoteTokenBackend::call(TokenCall which, MessageWriter& request, std::string& reply) {
    if (m_pid < 0) {
        TokenResult started;
        // The check on ok keeps a host that did not start from being reported as a success.
        if (!startHost(started)) return started.ok() ? failure() : started;
    }
    // Sending and receiving are each given the full callTimeoutMs, so the limit is per step and
    // not for the whole call.
    TransferStatus st = SendHostMessage(m_socket, request.Buffer(), m_options.callTimeoutMs);
    if (st == TransferStatus::Ok) st = ReceiveHostMessage(m_socket, reply, m_options.callTimeoutMs);
    // The request is not sent again, as the host may have carried it out before it was lost; a
    // repeated login, for instance, could use up another PIN try.
    if (st != TransferStatus::Ok) {
        replaceHost(which, st == TransferStatus::TimedOut ? "deadline" : "closed");
        return failure();
    }
    return TokenResult::Ok();
}

template <class ReadOutputs>
TokenResult RemoteTokenBackend::exchange(TokenCall which, MessageWriter& request,
                                         ReadOutputs&& outputs) {
    // Held for the whole round trip, so that two threads cannot mix their requests and replies on
    // the one socket.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string reply;
    TokenResult sent = call(which, request, reply);
    // A login's request holds the PIN, sent or not.
    if (which == TokenCall::Login) WipeMessage(request.Buffer());
    if (!sent.ok()) return sent;
    MessageReader r(reply);
    TokenResult result;
    // A reply holds the result first and then the call's own values, which `outputs` must read in
    // the order the host wrote them.
    Get(r, result);
    outputs(r);
    // A reply that was not read exactly to its end means the two sides disagree on its layout, so
    // the host is replaced. `outputs` has already run by then, and the caller's values may have
    // changed despite the failure.
    if (!r.Done()) {
        replaceHost(which, "reply");
        return failure();
    }
    return result;
}

namespace {
// The first byte names the call; the arguments are added behind it in the order the host reads
// them.
MessageWriter request(TokenCall call) {
    MessageWriter w;
    w.U8(static_cast<uint8_t>(call));
    return w;
}
auto noOutputs = [](MessageReader&) {};
}  // namespace

TokenResult RemoteTokenBackend::Open() {
    MessageWriter w = request(TokenCall::Open);
    return exchange(TokenCall::Open, w, noOutputs);
}

TokenResult RemoteTokenBackend::Reconnect() {
    MessageWriter w = request(TokenCall::Reconnect);
    return exchange(TokenCall::Reconnect, w, noOutputs);
}

TokenResult RemoteTokenBackend::Reset() {
    MessageWriter w = request(TokenCall::Reset);
    return exchange(TokenCall::Reset, w, noOutputs);
}

// Uses call directly and takes the lock itself, because exchange would start a host just to close
// it. The reply is ignored, and the host keeps running for a later Open.
void RemoteTokenBackend::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pid < 0) return;  // nothing is open without a host
    MessageWriter w = request(TokenCall::Close);
    std::string reply;
    call(TokenCall::Close, w, reply);
}

TokenResult RemoteTokenBackend::ListCertificates(std::vector<TokenCertificate>& out) {
    MessageWriter w = request(TokenCall::ListCertificates);
    return exchange(TokenCall::ListCertificates, w, [&](MessageReader& r) { Get(r, out); });
}

TokenResult RemoteTokenBackend::ReadCertificate(const TokenObjectRef& object, bool signing,
                                                std::string& der) {
    MessageWriter w = request(TokenCall::ReadCertificate);
    Put(w, object);
    w.Bool(signing);
    // Read into a local first, so der keeps its old value unless the call succeeds.
    std::string read;
    TokenResult res =
        exchange(TokenCall::ReadCertificate, w, [&](MessageReader& r) { read = r.Bytes(); });
    if (res.ok()) der = std::move(read);
    return res;
}

TokenResult RemoteTokenBackend::DeviceNames(std::vector<std::string>& out) {
    MessageWriter w = request(TokenCall::DeviceNames);
    return exchange(TokenCall::DeviceNames, w, [&](MessageReader& r) { out = r.Strings(); });
}

TokenResult RemoteTokenBackend::Login(const SecretText& pin, int32_t& triesLeft) {
    MessageWriter w = request(TokenCall::Login);
    // This copies the PIN into the request buffer, which exchange wipes once the transfer is over.
    w.Bytes(pin.c_str(), pin.size());
    // Stays -1, for not known, when no reply comes back.
    triesLeft = -1;
    return exchange(TokenCall::Login, w, [&](MessageReader& r) { triesLeft = r.I32(); });
}

TokenResult RemoteTokenBackend::LoginOnPinPad() {
    MessageWriter w = request(TokenCall::LoginOnPinPad);
    return exchange(TokenCall::LoginOnPinPad, w, noOutputs);
}

TokenResult RemoteTokenBackend::PresentEmptyPin() {
    MessageWriter w = request(TokenCall::PresentEmptyPin);
    return exchange(TokenCall::PresentEmptyPin, w, noOutputs);
}

TokenResult RemoteTokenBackend::LoginState(TokenLoginState& out) {
    MessageWriter w = request(TokenCall::LoginState);
    return exchange(TokenCall::LoginState, w, [&](MessageReader& r) { Get(r, out); });
}

TokenResult RemoteTokenBackend::Sign(const TokenSignRequest& req, TokenSignature& out) {
    MessageWriter w = request(TokenCall::Sign);
    Put(w, req);
    return exchange(TokenCall::Sign, w, [&](MessageReader& r) { Get(r, out); });
}

TokenResult RemoteTokenBackend::SignPrepared(const TokenObjectRef& object, const std::string& input,
                                             TokenSignature& out) {
    MessageWriter w = request(TokenCall::SignPrepared);
    Put(w, object);
    w.Bytes(input);
    return exchange(TokenCall::SignPrepared, w, [&](MessageReader& r) { Get(r, out); });
}

TokenResult RemoteTokenBackend::Encrypt(const TokenObjectRef& object, const std::string& plain,
                                        std::string& cipher) {
    MessageWriter w = request(TokenCall::Encrypt);
    Put(w, object);
    w.Bytes(plain);
    // Taken from any reply that arrives, whatever result it carries, so check the result before
    // using cipher.
    return exchange(TokenCall::Encrypt, w, [&](MessageReader& r) { cipher = r.Bytes(); });
}

TokenResult RemoteTokenBackend::Decrypt(const TokenObjectRef& object, const std::string& cipher,
                                        std::string& plain) {
    MessageWriter w = request(TokenCall::Decrypt);
    Put(w, object);
    w.Bytes(cipher);
    return exchange(TokenCall::Decrypt, w, [&](MessageReader& r) { plain = r.Bytes(); });
}

TokenResult RemoteTokenBackend::GenerateRequest(const csr_t& req, std::string& der) {
    MessageWriter w = request(TokenCall::GenerateRequest);
    Put(w, req);
    // Other types send an empty field in its place, which keeps the layout of the request the same
    // for both families.
    w.Bytes(m_type == kTokenSkf ? m_options.makerPin : std::string());
    return exchange(TokenCall::GenerateRequest, w, [&](MessageReader& r) { der = r.Bytes(); });
}

TokenResult RemoteTokenBackend::Import(const TokenImport& in) {
    MessageWriter w = request(TokenCall::Import);
    Put(w, in);
    return exchange(TokenCall::Import, w, noOutputs);
}

void RemoteTokenBackend::UseMakerPin(const std::string& pin) {
    // Also covers a `pin` that refers to the stored text itself, which the wipe below would
    // otherwise destroy before it is copied.
    if (pin == m_options.makerPin) return;
    // The old characters are overwritten before the assignment can release their memory.
    // OPENSSL_cleanse is used because a plain memset may be optimized away.
    OPENSSL_cleanse(&m_options.makerPin[0], m_options.makerPin.size());
    m_options.makerPin = pin;
}
