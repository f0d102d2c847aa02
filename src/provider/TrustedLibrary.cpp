#include "provider/TrustedLibrary.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {
std::vector<std::string>& listed() {
    static std::vector<std::string> paths;
    return paths;
}

// The canonical form of an existing path; empty when it cannot be resolved.
std::string canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool rootOnly(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file and every folder above it belong to root and nobody else may write them.
bool rootOwnedAllTheWay(const std::string& real, std::string& why) {
    struct stat st;
    if (lstat(real.c_str(), &st) != 0 || !rootOnly(st)) {
        why = "not owned by root or writable by others";
        return false;
    }
    std::string dir = real;
    while (!dir.empty() && dir != "/") {
        size_t slash = dir.rfind('/');
        dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
        if (lstat(dir.c_str(), &st) != 0 || !rootOnly(st)) {
            why = "folder " + dir + " not owned by root or writable by others";
            return false;
        }
    }
    return true;
}
}  // namespace

void SetTrustedTokenLibraries(const std::vector<std::string>& paths) { listed() = paths; }

bool IsTrustedTokenLibrary(const std::string& path, bool bareName, std::string& why) {
    // Nothing but a regular file is ever opened: a FIFO would block the
    // listener, a device or a folder is no library.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = "no such file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (bareName) return true;  // the install directory is root's
    const std::string real = canonical(path);
    if (real.empty()) {
        why = "cannot be resolved";
        return false;
    }
    for (const std::string& entry : listed()) {
        if (entry == path || canonical(entry) == real) return true;
    }
    if (rootOwnedAllTheWay(real, why)) return true;
    why += "; not listed in tokens.libraries";
    return false;
}
