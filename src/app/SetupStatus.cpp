// sealgate-setup status: what a person asks when a page cannot reach the service.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/Settings.h"
#include "app/SetupTrust.h"
#include "codec/OsslPtr.h"

namespace {
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
// Zero stands for a value the lock file did not give; Status takes a port of 0 as not running,
// even with the lock held.
struct Running {
    bool locked = false;  // a service holds the lock
    int pid = 0, child = 0, port = 0;
};

Running readLock(const std::string& settingsPath) {
    Running r;
    std::string path = LockFilePath(settingsPath);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    // A shared lock conflicts only with an exclusive one, so two status runs at once do not take
    // each other for a service. LOCK_NB returns at once instead of waiting, and close gives up a
    // lock that was gained.
    r.locked = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    // Read whether or not the lock is held, so the numbers may be left from a service that has
    // ended; they count only when locked is true.
    std::ifstream in(path);
    std::string key;
    int value;
    while (in >> key) {
        // Reading ends here because what follows need not be a number. An unknown name with a
        // number is passed over.
        if (key == "settings") break;
        if (!(in >> value)) break;
        if (key == "pid") r.pid = value;
        else if (key == "child") r.child = value;
        else if (key == "port") r.port = value;
    }
    return r;
}

// The version query over TLS, checked against the authority; the reply body
// or empty with `why` set.
std::string askVersion(const std::string& host, int port, const std::string& caPath,
                       std::string& why) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return why = "no socket", "";
    // Three seconds for each call, not for the whole exchange, so a program that holds the port
    // and stays silent cannot block status for good.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return why = std::string("cannot connect: ") + std::strerror(errno), "";
    }
    OsslPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    OsslPtr<SSL> ssl;
    std::string reply;
    // Only this authority is loaded, not the system store, so success shows that the service's
    // certificate comes from it and says nothing of what browsers trust.
    if (ctx && SSL_CTX_load_verify_locations(ctx.get(), caPath.c_str(), nullptr) == 1) {
        // Without this a client finishes the handshake whatever the certificate.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        ssl.reset(SSL_new(ctx.get()));
    }
    if (!ssl) {
        close(fd);
        return why = "cannot read the authority " + caPath, "";
    }
    // SSL_set_fd leaves the descriptor's ownership here, so each way out closes it by hand.
    SSL_set_fd(ssl.get(), fd);
    // The certificate must name the address itself; host is therefore a bare address, ::1 without
    // brackets.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    if (SSL_connect(ssl.get()) != 1) {
        // The verify result tells a certificate that failed from a handshake that broke for
        // another reason, such as a program that does not speak TLS.
        long v = SSL_get_verify_result(ssl.get());
        why = v != X509_V_OK
                  ? std::string("certificate not trusted: ") + X509_verify_cert_error_string(v)
                  : "TLS handshake failed";
        close(fd);
        ERR_clear_error();
        return "";
    }
    const std::string body = "{\"interfacetype\":1}";
    std::string request =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    // Content-Length is not looked at: the loop ends when the peer closes or when a read times out
    // after 3 seconds, and what came by then is still judged.
    for (;;) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    ERR_clear_error();
    size_t at = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) return why = "no reply", "";
    return reply.substr(at + 4);
}

// Why the service would not load a bare name from a token folder, or empty
// when it would (a regular file, or a link to one, holding a shared object).
std::string notALibrary(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "cannot be read";
    bool link = S_ISLNK(st.st_mode);
    // stat overwrites st with the link's target, so the tests below judge the target.
    if (link && stat(path.c_str(), &st) != 0) return "a link to nothing";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    char magic[4] = {0};
    std::ifstream in(path, std::ios::binary);
    // A file shorter than four bytes fails the read. Only the ELF mark is looked at, so a program
    // file passes too.
    if (!in.read(magic, sizeof magic) || std::memcmp(magic, "\177ELF", 4) != 0)
        return "not a shared library";
    return "";
}

void tokenLibraries(const Settings& s) {
    // Where the service finds a library that a page names by its file name.
    for (const std::string& folder : s.tokenFolders) {
        std::vector<std::string> names;
        std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
        // errno is read before another call can change it. A folder that exists but cannot be
        // opened shows as none.
        const bool missing = !dir && errno == ENOENT;
        while (dir) {
            dirent* e = readdir(dir.get());
            if (!e) break;
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::string listed, skipped;
        for (const auto& name : names) {
            std::string why = notALibrary(folder + "/" + name);
            if (why.empty()) listed += (listed.empty() ? " " : ", ") + name;
            else skipped += "  skipped " + name + ": " + why + "\n";
        }
        std::printf("token libraries in %s:%s\n%s", folder.c_str(),
                    missing          ? " none (no such folder)"
                    : listed.empty() ? " none"
                                     : listed.c_str(),
                    skipped.c_str());
    }
    for (const auto& lib : s.tokenLibraries)
        std::printf("trusted library: %s%s\n", lib.c_str(),
                    access(lib.c_str(), R_OK) == 0 ? "" : " (missing)");
}

std::string hostPort(const char* host, int port) {
    // Looks at the first character only, which is enough for ::1: with port 5376 the result is
    // [::1]:5376.
    bool v6 = *host == ':';
    return std::string(v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" + std::to_string(port);
}

// Without a lock held, something may still answer on the settings' ports: a
// service started with other settings or by an older version.
bool probePorts(const Settings& s, const std::string& ca) {
    bool answers = false;
    for (int port = s.firstPort; port < s.firstPort + s.portCount; ++port) {
        std::string why, body = askVersion("127.0.0.1", port, ca, why);
        // No connection, so the port goes unmentioned. The test relies on the wording askVersion
        // puts in why; the two must change together.
        if (body.empty() && why.rfind("cannot connect", 0) == 0) continue;
        // A program whose certificate or reply fails is printed but does not count as an answer.
        answers = answers || !body.empty();
        std::printf("  but https://%s/ %s%s\n", hostPort("127.0.0.1", port).c_str(),
                    body.empty() ? "is held by a program that does not answer as this service: "
                                 : "answers ",
                    body.empty() ? why.c_str() : body.c_str());
    }
    return answers;
}
}  // namespace

// Returns 0 when the service answers: on both addresses if its lock is held, on at least one of
// the settings' ports if not. Browser trust and token libraries are printed without touching that
// result. Settings that cannot be loaded end it at once with 1.
int Status(const std::string& settingsPath) {
    Settings s;
    std::string error;
    std::printf("settings: %s\n", settingsPath.c_str());
    if (!LoadSettings(settingsPath, s, error)) {
        std::printf("  %s\n", error.c_str());
        std::printf("service: not set up (run 'sealgate-setup init')\n");
        return 1;
    }
    for (const auto& w : s.warnings) std::printf("  warning: %s\n", w.c_str());
    std::string ca = AuthorityPath(settingsPath);

    Running r = readLock(settingsPath);
    bool answers = false;
    if (!r.locked || r.port == 0) {
        std::printf(
            "service: not running with these settings (start it: systemctl --user start "
            "sealgate; its messages: journalctl --user -u sealgate)\n");
        answers = probePorts(s, ca);
    } else {
        std::printf("service: running on port %d: IPv4 process %d, IPv6 process %d\n", r.port,
                    r.pid, r.child);
        answers = true;
        for (const char* host : {"127.0.0.1", "::1"}) {
            std::string why, body = askVersion(host, r.port, ca, why);
            if (body.empty()) answers = false;
            std::printf("  https://%s/ %s%s\n", hostPort(host, r.port).c_str(),
                        body.empty() ? "does not answer: " : "answers ",
                        body.empty() ? why.c_str() : body.c_str());
        }
    }
    bool firefox = false;
    // The false creates no database, so a status run adds nothing to a profile. NssTrusts runs
    // only for a database that is present.
    for (const auto& db : NssDatabases(false)) {
        firefox = firefox || db.kind == "Firefox profile";
        std::printf("%s %s: %s\n", db.kind.c_str(), db.dir.c_str(),
                    !db.present         ? "no certificate database yet (sealgate-setup trust)"
                    : NssTrusts(db, ca) ? "trusts the authority"
                                        : "does not trust the authority (sealgate-setup trust)");
    }
    if (!firefox) {
        std::string roots;
        for (const auto& root : FirefoxProfileRoots()) roots += (roots.empty() ? "" : ", ") + root;
        std::printf("Firefox: no profile found (looked in %s)\n", roots.c_str());
    }
    tokenLibraries(s);
    return answers ? 0 : 1;
}
