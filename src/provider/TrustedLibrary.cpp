#include "provider/TrustedLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "provider/ElfSymbols.h"

namespace {
// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string modeText(const struct stat& st) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return buf;
}

std::string ownerText(const struct stat& st) { return "user " + std::to_string(st.st_uid); }

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The path the kernel holds for an open descriptor; empty when it has none
// that can be walked (an unlinked file, a file outside this root).
std::string realPathOf(int fd) {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(procPath(fd).c_str(), buf, PATH_MAX);
    if (n <= 0 || buf[0] != '/') return {};
    std::string real(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (real.size() > deleted.size() &&
        real.compare(real.size() - deleted.size(), deleted.size(), deleted) == 0)
        return {};
    return real;
}

// A folder nobody else can write, or a sticky one whose `entry` belongs to
// root or the service's user.
bool folderHolds(const struct stat& dir, const std::string& dirPath, const struct stat& entry,
                 const std::string& entryName, std::string& why) {
    if (!trustedOwner(dir.st_uid)) {
        why = "folder " + dirPath + " is owned by " + ownerText(dir);
        return false;
    }
    if (!writableByOthers(dir)) return true;
    if ((dir.st_mode & S_ISVTX) != 0) {
        if (trustedOwner(entry.st_uid)) return true;
        why = "folder " + dirPath + " is shared (mode " + modeText(dir) + ") and its entry " +
              entryName + " is owned by " + ownerText(entry);
        return false;
    }
    why = "folder " + dirPath + " is writable by others (mode " + modeText(dir) + ")";
    return false;
}

// Walks `real` down from "/" without following a link, checking each folder
// on the way; true when it ends at `target` (a file or a folder).
bool walkFolders(const std::string& real, const struct stat& target, std::string& why) {
    Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat dirSt;
    if (dir.get() < 0 || fstat(dir.get(), &dirSt) != 0) {
        why = "folder / cannot be read";
        return false;
    }
    std::string dirPath = "/";
    size_t pos = 1;
    while (pos < real.size()) {
        size_t slash = real.find('/', pos);
        if (slash == std::string::npos) slash = real.size();
        const std::string name = real.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty()) continue;
        struct stat entry;
        if (fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "changed while it was checked";
            return false;
        }
        if (!folderHolds(dirSt, dirPath, entry, name, why)) return false;
        dirPath += (dirPath.size() > 1 ? "/" : "") + name;
        if (pos >= real.size()) {
            if (sameFile(entry, target)) return true;
            break;
        }
        if (!S_ISDIR(entry.st_mode)) break;
        dir.reset(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || fstat(dir.get(), &dirSt) != 0 || !sameFile(dirSt, entry)) break;
    }
    // Only "/" itself is reached without a step.
    if (real == "/" && sameFile(dirSt, target)) return true;
    why = "changed while it was checked";
    return false;
}

// A regular file, or a folder, that nobody but root and the service's user can change.
bool ownedSafely(const struct stat& st, std::string& why) {
    if (!trustedOwner(st.st_uid)) {
        why = "owned by " + ownerText(st) + ", neither root nor the service's user";
        return false;
    }
    if (writableByOthers(st)) {
        why = "writable by others (mode " + modeText(st) + ")";
        return false;
    }
    return true;
}

// Opens `path` with O_PATH (no FIFO or device is opened for reading by that)
// and applies the ownership rule to what it leads to; `st` gets its status.
int openUnderRule(const std::string& path, bool folder, struct stat& st, std::string& why) {
    Fd p(open(path.c_str(), O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (p.get() < 0) {
        why = errno == ENOENT ? "no such file" : std::strerror(errno);
        return -1;
    }
    if (fstat(p.get(), &st) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (!folder && !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return -1;
    }
    if (!ownedSafely(st, why)) return -1;
    const std::string real = realPathOf(p.get());
    if (real.empty()) {
        why = "cannot be resolved";
        return -1;
    }
    if (!walkFolders(real, st, why)) {
        if (why.rfind("folder ", 0) != 0) why = real + " " + why;
        return -1;
    }
    return p.release();
}

// A token folder that passes the rule itself.
bool safeFolder(const std::string& folder) {
    struct stat st;
    std::string why;
    Fd fd(openUnderRule(folder, true, st, why));
    return fd.get() >= 0;
}

bool inTokenFolder(const TokenLibraryRules& rules, const std::string& realParent) {
    struct stat parent;
    if (stat(realParent.c_str(), &parent) != 0) return false;
    for (const std::string& folder : rules.folders) {
        struct stat st;
        if (stat(folder.c_str(), &st) == 0 && sameFile(st, parent) && safeFolder(folder))
            return true;
    }
    return false;
}

bool listed(const TokenLibraryRules& rules, const struct stat& file) {
    for (const std::string& entry : rules.listed) {
        struct stat st;
        if (stat(entry.c_str(), &st) == 0 && sameFile(st, file)) return true;
    }
    return false;
}

// The library exports what its type needs; otherwise `why` names what is missing.
bool isTokenLibrary(int fd, int type, std::string& why) {
    std::vector<std::string> exports;
    std::string elf;
    if (!ReadElfExportsFromFd(fd, exports, elf)) {
        why = "not a token library: " + elf;
        return false;
    }
    std::sort(exports.begin(), exports.end());
    std::string missing;
    for (const std::string& name : RequiredTokenExports(type))
        if (!std::binary_search(exports.begin(), exports.end(), name))
            missing += (missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return true;
    why = std::string("not a token library of type ") + std::to_string(type) +
          ": it does not export " + missing;
    return false;
}
}  // namespace

const std::vector<std::string>& RequiredTokenExports(int type) {
    // What the SKF binding needs to open a device, an application and a
    // container at all; the PKCS#11 module hands out everything else through
    // its function list.
    static const std::vector<std::string> skf = {"SKF_EnumDev",         "SKF_ConnectDev",
                                                 "SKF_EnumApplication", "SKF_OpenApplication",
                                                 "SKF_EnumContainer",   "SKF_OpenContainer"};
    static const std::vector<std::string> pkcs11 = {"C_GetFunctionList"};
    static const std::vector<std::string> none;
    return type == 3 ? skf : type == 4 ? pkcs11 : none;
}

namespace {
// The first token folder that holds the bare `name`, or null: it decides,
// and a refused entry does not fall through to a later folder.
const std::string* folderHolding(const TokenLibraryRules& rules, const std::string& name) {
    for (const std::string& f : rules.folders) {
        struct stat st;
        if (lstat((f + "/" + name).c_str(), &st) == 0) return &f;
    }
    return nullptr;
}
}  // namespace

std::string TokenLibraryPath(const TokenLibraryRules& rules, const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const std::string* folder = folderHolding(rules, name);
    return folder != nullptr ? *folder + "/" + name : std::string();
}

bool OpenTrustedLibrary(const TokenLibraryRules& rules, const std::string& name, int type,
                        LibraryFile& out, std::string& why) {
    std::string path = name;
    bool fromFolder = false;
    if (name.find('/') == std::string::npos) {
        const std::string* folder = folderHolding(rules, name);
        if (folder == nullptr) {
            why = "no such file";
            return false;
        }
        struct stat st;
        Fd dir(openUnderRule(*folder, true, st, why));
        if (dir.get() < 0) {
            if (why.rfind("folder ", 0) != 0) why = "folder " + *folder + " is " + why;
            return false;
        }
        path = *folder + "/" + name;
        fromFolder = true;
    }

    struct stat st;
    Fd opened(openUnderRule(path, false, st, why));
    if (opened.get() < 0) return false;
    const std::string real = realPathOf(opened.get());
    if (!fromFolder)
        fromFolder = inTokenFolder(rules, real.substr(0, std::max<size_t>(real.rfind('/'), 1)));
    // The same file, now open for reading: reopened through the descriptor,
    // never by its name again.
    Fd file(open(procPath(opened.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat now;
    if (file.get() < 0 || fstat(file.get(), &now) != 0 || !sameFile(now, st)) {
        why = "cannot be opened for reading";
        return false;
    }
    if (!fromFolder && !listed(rules, st) && !isTokenLibrary(file.get(), type, why)) return false;
    out = LibraryFile(file.release(), path);
    return true;
}
