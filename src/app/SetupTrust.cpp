/*
 * Adds the service's own certificate authority to the places where browsers and system programs
 * look for trust, and takes it out again. Trust reads the common name from the certificate beside
 * the settings, uses it as the nickname in the NSS databases that NssDatabases finds, and for the
 * system store writes a copy under the user's name and has the store rebuilt. Untrust goes the
 * other way and finds database entries by the nickname prefix. Outside programs change the
 * databases and the store through run(), so their exit statuses decide success. Nothing is
 * remembered between calls; the files and databases hold the state.
 */
#include "app/SetupTrust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "codec/OsslPtr.h"

namespace {
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
// A function type as the deleter would carry fclose's attributes, which a
// template argument drops (newer compilers warn).
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
// Every authority init makes carries this at the start of its common name,
// which is also its nickname in the NSS databases.
const char kNicknamePrefix[] = "sealgate local authority";

std::string homeDir() {
    const char* home = std::getenv("HOME");
    return home && *home ? home : "";
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs a program (no shell) and collects what it prints; its exit status, or
// 127 when it cannot be run.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    int fds[2];
    // O_CLOEXEC closes both ends in the program that is started; the copies dup2 makes on 1 and 2
    // lack the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return 127;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return 127;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit skips the flushing of stdio buffers copied from the parent, whose text would
        // otherwise come out twice.
        _exit(127);
    }
    // The parent's write end must go first, or the read below would never see the end of the
    // output.
    close(fds[1]);
    std::string text;
    char buf[4096];
    // The output is read to its end before waitpid: a program that fills the pipe would otherwise
    // block while the parent waits for it.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

bool haveCertutil() {
    std::string out;
    return run({"certutil", "-H"}, &out) != 127;
}

// The authority's common name: its nickname in the databases.
std::string authorityName(const std::string& caPath) {
    std::unique_ptr<FILE, FileCloser> f(std::fopen(caPath.c_str(), "r"));
    if (!f) return {};
    OsslPtr<X509> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) return {};
    char cn[256] = {0};
    // Without a common name the result is negative, and an empty text goes back. Trust and
    // NssTrusts take an empty name as no authority.
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn,
                                  sizeof cn) <= 0)
        return {};
    return cn;
}

struct Entry {
    std::string nickname, trust;
};

// `certutil -L`: a heading, then one line per certificate, the nickname padded
// with blanks up to the trust flags ("C,,").
std::vector<Entry> listDb(const std::string& db) {
    std::string out;
    std::vector<Entry> entries;
    if (run({"certutil", "-L", "-d", db}, &out) != 0) return entries;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // For "sealgate local authority x   C,," end is the last comma, sep the blank before C,
        // trust "C,,", and nameEnd the x, which drops the padding but keeps the blanks inside the
        // name.
        size_t end = line.find_last_not_of(" \t\r");
        if (end == std::string::npos) continue;
        size_t sep = line.find_last_of(" \t", end);
        if (sep == std::string::npos) continue;
        std::string trust = line.substr(sep + 1, end - sep);
        if (std::count(trust.begin(), trust.end(), ',') != 2) continue;
        size_t nameEnd = line.find_last_not_of(" \t", sep);
        // The heading line SSL,S/MIME,JAR/XPI has two commas as well, but only blanks before it,
        // so it ends here.
        if (nameEnd == std::string::npos) continue;
        entries.push_back({line.substr(0, nameEnd + 1), trust});
    }
    return entries;
}

bool ours(const std::string& nickname) { return nickname.rfind(kNicknamePrefix, 0) == 0; }

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives an empty text for a file that is missing or unreadable; profilesIni then finds no profile
// and dropSharedCopy no match.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The profile folders a profiles.ini names: Path= of each [Profile...]
// section, under `root` unless IsRelative=0.
std::vector<std::string> profilesIni(const std::string& root) {
    std::vector<std::string> out;
    std::istringstream lines(readText(root + "/profiles.ini"));
    std::string line, path;
    bool profile = false, relative = true;
    // Path and IsRelative can come in either order, so a profile is stored only when its section
    // ends: at the next heading or, by the call after the loop, at the end of the file.
    auto flush = [&] {
        if (profile && !path.empty()) out.push_back(relative ? root + "/" + path : path);
        path.clear();
        relative = true;
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            flush();
            profile = line.rfind("[Profile", 0) == 0;
        } else if (line.rfind("Path=", 0) == 0) {
            path = line.substr(5);
        } else if (line.rfind("IsRelative=", 0) == 0) {
            relative = line.substr(11) != "0";
        }
    }
    flush();
    return out;
}

// Every profile under one root: those profiles.ini names that exist, and any
// other folder there that holds a database.
void firefoxProfiles(const std::string& root, std::vector<std::string>& out) {
    auto add = [&](const std::string& dir) {
        if (isDir(dir) && std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    };
    for (const auto& dir : profilesIni(root)) add(dir);
    std::unique_ptr<DIR, DirCloser> dir(opendir(root.c_str()));
    if (!dir) return;
    while (dirent* e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && isFile(root + "/" + name + "/cert9.db"))
            add(root + "/" + name);
    }
}

bool makeNssDb(const std::string& dir) {
    std::string parent = dirOf(dir);
    // The result is not needed: if the parent is still missing, the next mkdir fails with ENOENT.
    // One parent level is made, such as ~/.pki for ~/.pki/nssdb.
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return run({"certutil", "-N", "-d", "sql:" + dir, "--empty-password"}) == 0;
}

const char kSystemStore[] = "/usr/local/share/ca-certificates";
// The one file name versions before per-user names used.
const char kSharedSystemCopy[] = "/usr/local/share/ca-certificates/sealgate-ca.crt";

// The store's program takes only names ending in .crt. The user's name keeps the authorities of
// several users apart.
std::string systemCopy(const std::string& user) {
    return std::string(kSystemStore) + "/sealgate-" + user + "-ca.crt";
}

// A copy under the shared name of this very authority is this user's: it goes.
bool dropSharedCopy(const std::string& authorityPem) {
    // A missing shared copy reads as empty too, so without the first test an empty authority would
    // count as equal.
    if (authorityPem.empty() || readText(kSharedSystemCopy) != authorityPem) return false;
    return unlink(kSharedSystemCopy) == 0;
}

const char kNeedsRoot[] =
    "sealgate-setup: the system store can only be changed by root: sudo sealgate-setup %s "
    "--system --user %s\n";
}  // namespace

std::string AuthorityPath(const std::string& settingsPath) {
    return dirOf(settingsPath) + "/sealgate-ca.pem";
}

std::vector<std::string> FirefoxProfileRoots() {
    std::string home = homeDir();
    if (home.empty()) return {};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string xdgConfig = config && *config == '/' ? config : home + "/.config";
    // The distribution's Firefox (older and newer releases), a snap and a Flatpak.
    return {home + "/.mozilla/firefox", xdgConfig + "/mozilla/firefox",
            home + "/snap/firefox/common/.mozilla/firefox",
            home + "/.var/app/org.mozilla.firefox/.mozilla/firefox"};
}

std::vector<NssDatabase> NssDatabases(bool create) {
    std::vector<NssDatabase> dbs;
    std::string home = homeDir();
    if (home.empty()) return dbs;
    std::string chromium = home + "/.pki/nssdb";
    // makeNssDb runs only when no database is there and create is set; a Chromium entry is thus
    // always present, and only a Firefox one can lack its database.
    if (isFile(chromium + "/cert9.db") || (create && makeNssDb(chromium)))
        dbs.push_back({"Chromium", chromium, true});
    // Chromium from a snap keeps its own database; it is used only when there.
    std::string snapChromium = home + "/snap/chromium/current/.pki/nssdb";
    if (isFile(snapChromium + "/cert9.db")) dbs.push_back({"Chromium", snapChromium, true});
    // A Firefox profile is listed with or without its database: one made but
    // never started has none yet.
    std::vector<std::string> profiles;
    for (const auto& root : FirefoxProfileRoots()) firefoxProfiles(root, profiles);
    for (const auto& dir : profiles)
        dbs.push_back(
            {"Firefox profile", dir, isFile(dir + "/cert9.db") || (create && makeNssDb(dir))});
    return dbs;
}

bool NssTrusts(const NssDatabase& db, const std::string& caPath) {
    std::string name = authorityName(caPath);
    if (name.empty() || !db.present) return false;
    // C must come before the first comma, where trust for TLS servers stands: "C,," passes, ",C,"
    // does not, and without a C find gives npos, which is larger than any position.
    for (const auto& e : listDb(db.sql()))
        if (e.nickname == name && e.trust.find('C') < e.trust.find(',')) return true;
    return false;
}

// Browsers come before the system store, so a run without root can finish the first part and still
// return 1 for the second. A failure in one database sets the status and the others are still
// tried. Missing databases are created here, unlike in Untrust and Status.
int Trust(const TrustTarget& target) {
    std::string ca = AuthorityPath(target.settingsPath);
    std::string name = authorityName(ca);
    if (name.empty() && geteuid() == 0 && target.system && target.browsers) {
        // Root's own service is rare: the person most likely means a user's.
        std::fprintf(stderr,
                     "sealgate-setup: no authority certificate at %s; for a user's service, "
                     "name the user: sealgate-setup trust --system --user NAME\n",
                     ca.c_str());
        return 1;
    }
    if (name.empty()) {
        std::fprintf(stderr,
                     "sealgate-setup: no authority certificate at %s; run 'sealgate-setup init'%s "
                     "first\n",
                     ca.c_str(), target.browsers ? "" : (" as " + target.user).c_str());
        return 1;
    }
    int status = 0;
    if (target.browsers) {
        if (!haveCertutil()) {
            std::fprintf(stderr,
                         "sealgate-setup: certutil not found; install the package libnss3-tools\n");
            return 1;
        }
        for (const auto& db : NssDatabases(true)) {
            if (!db.present) {
                std::fprintf(stderr, "sealgate-setup: could not create a database in %s\n",
                             db.dir.c_str());
                status = 1;
                continue;
            }
            bool present = false;
            // An authority of an earlier init goes; the current one stays as it is.
            for (const auto& e : listDb(db.sql())) {
                if (!ours(e.nickname)) continue;
                // The name alone is not enough: an entry with other flags, such as "c,,", is
                // deleted and added again below with the right ones.
                if (e.nickname == name && e.trust == "C,,") present = true;
                else run({"certutil", "-D", "-d", db.sql(), "-n", e.nickname});
            }
            if (!present &&
                run({"certutil", "-A", "-d", db.sql(), "-n", name, "-t", "C,,", "-i", ca}) != 0) {
                std::fprintf(stderr, "sealgate-setup: could not add the authority to %s\n",
                             db.sql().c_str());
                status = 1;
                continue;
            }
            std::printf("%s: trusts %s for TLS servers\n", db.sql().c_str(), name.c_str());
        }
    }
    if (!target.system) return status;
    if (geteuid() != 0) {
        std::fprintf(stderr, kNeedsRoot, "trust", target.user.c_str());
        return 1;
    }
    std::string copy = systemCopy(target.user), pem = readText(ca);
    std::ofstream outFile(copy, std::ios::binary | std::ios::trunc);
    // Goes before the store is rebuilt, so that the same authority is not in it under two names.
    // Having no such copy is no failure, so the result is not tested.
    dropSharedCopy(pem);
    // close writes out what is still buffered, and the stream is tested again after it, so a full
    // disk is noticed before update-ca-certificates runs.
    if (!(outFile << pem) || (outFile.close(), !outFile) || run({"update-ca-certificates"}) != 0) {
        std::fprintf(stderr,
                     "sealgate-setup: could not install %s into the system store "
                     "(update-ca-certificates)\n",
                     copy.c_str());
        return 1;
    }
    std::printf("system store: %s\n", copy.c_str());
    return status;
}

int Untrust(const TrustTarget& target) {
    int status = 0;
    if (target.browsers) {
        if (!haveCertutil()) {
            std::fprintf(stderr,
                         "sealgate-setup: certutil not found; install the package libnss3-tools\n");
            return 1;
        }
        for (const auto& db : NssDatabases(false)) {
            if (!db.present) continue;
            // Entries are found by the prefix, not by the present certificate, so authorities of
            // earlier inits go too and the certificate file may be gone.
            for (const auto& e : listDb(db.sql()))
                if (ours(e.nickname) &&
                    run({"certutil", "-D", "-d", db.sql(), "-n", e.nickname}) != 0)
                    status = 1;
            std::printf("%s: no sealgate authority\n", db.sql().c_str());
        }
    }
    if (!target.system) return status;
    if (geteuid() != 0) {
        std::fprintf(stderr, kNeedsRoot, "untrust", target.user.c_str());
        return 1;
    }
    std::string copy = systemCopy(target.user);
    // The shared copy goes only when it equals the authority beside the settings; with that file
    // gone it stays.
    bool removed = dropSharedCopy(readText(AuthorityPath(target.settingsPath)));
    if (unlink(copy.c_str()) == 0) {
        removed = true;
    } else if (errno != ENOENT) {
        std::fprintf(stderr, "sealgate-setup: could not remove %s: %s\n", copy.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!removed) {
        std::printf("system store: no sealgate authority of %s (nothing to remove)\n",
                    target.user.c_str());
        return status;
    }
    // --fresh builds the links anew, so those of the deleted certificate do not stay behind.
    if (run({"update-ca-certificates", "--fresh"}) != 0) {
        std::fprintf(stderr, "sealgate-setup: update-ca-certificates failed after removing %s\n",
                     copy.c_str());
        return 1;
    }
    std::printf("system store: %s removed\n", copy.c_str());
    return status;
}
