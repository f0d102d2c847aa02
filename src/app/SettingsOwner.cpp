/*
 * Refuses settings that somebody other than root or this process's user could change.
 * SettingsOwnershipProblem gathers the paths that matter and stops at the first that fails
 * problem(); MakeSettingsFolderPrivate tightens a folder, and changes its mode only after type,
 * owner and sticky bit have passed.
 */
#include "app/SettingsOwner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string mode(mode_t m) {
    char buf[16];
    // Drops the file type bits: 0100644 shows as 0644.
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// Empty when `path` is ours or root's and nobody else can write it.
std::string problem(const std::string& path, const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return path + ": owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
               std::to_string(geteuid()) + ") or root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + ": other users can write it (mode " + mode(st.st_mode) + "; chmod go-w " +
               path + ")";
    return {};
}
}  // namespace

std::string SettingsOwnershipProblem(const std::string& settingsPath) {
    std::vector<std::string> paths = {settingsPath, folderOf(settingsPath)};
    char* real = realpath(settingsPath.c_str(), nullptr);
    if (real) {
        // When the file is a link, the folder of its target counts too, since whoever can write
        // there can replace the target.
        if (folderOf(real) != paths[1]) paths.push_back(folderOf(real));
        std::free(real);
    }
    paths.push_back(paths[1] == "/" ? "/allowed-origins" : paths[1] + "/allowed-origins");
    for (const std::string& path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;  // a missing file is reported when read
        std::string p = problem(path, st);
        if (!p.empty()) return p;
    }
    return {};
}

bool MakeSettingsFolderPrivate(const std::string& dir, std::string& error) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + ": not a folder";
        return false;
    }
    // Stricter than problem(): a folder of root's is refused to a normal user.
    if (st.st_uid != geteuid()) {
        error = dir + ": owned by user " + std::to_string(st.st_uid) +
                ", not by this user; choose a folder of your own (--config)";
        return false;
    }
    // Tested before chmod, because root owns /tmp and a run as root would otherwise shut the other
    // users out of it.
    if ((st.st_mode & S_ISVTX) != 0) {
        error = dir + ": a folder shared with other users (mode " + mode(st.st_mode) +
                "); choose a folder of your own (--config)";
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
        error = dir + ": cannot be made private (chmod 700): " + std::strerror(errno);
        return false;
    }
    return true;
}
