#include "codec/LibraryFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

LibraryFile::~LibraryFile() { reset(); }

LibraryFile::LibraryFile(LibraryFile&& other) noexcept
    : m_fd(other.m_fd), m_name(std::move(other.m_name)), m_error(std::move(other.m_error)) {
    other.m_fd = -1;
}

LibraryFile& LibraryFile::operator=(LibraryFile&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = other.m_fd;
        m_name = std::move(other.m_name);
        m_error = std::move(other.m_error);
        other.m_fd = -1;
    }
    return *this;
}

void LibraryFile::reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

LibraryFile LibraryFile::OpenPath(const std::string& path) {
    LibraryFile file(-1, path);
    // O_NONBLOCK: opening a FIFO for reading does not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        file.m_error = path + ": " + std::strerror(errno);
        return file;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        file.m_error = path + ": not a regular file";
        return file;
    }
    file.m_fd = fd;
    return file;
}

namespace {
// The files loaded so far, by device and inode, and their handles.
struct Loaded {
    dev_t dev;
    ino_t ino;
    void* handle;
};
std::mutex g_loadedLock;
std::vector<Loaded> g_loaded;
}  // namespace

void* LibraryFile::Load() {
    if (m_fd < 0) {
        if (m_error.empty()) m_error = m_name + ": not open";
        return nullptr;
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        m_error = m_name + ": " + std::strerror(errno);
        reset();
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_loadedLock);
    for (const Loaded& l : g_loaded) {
        if (l.dev == st.st_dev && l.ino == st.st_ino) {
            reset();
            m_error.clear();
            return l.handle;
        }
    }
    // The loader keeps every name it was asked for with the library it
    // returned, and finds a library again by any of those names. So the
    // descriptor behind a name that worked stays open for good: its number,
    // and so the name, can never come to stand for another file. A file
    // loaded once is not loaded again under a second name.
    const std::string procName = "/proc/self/fd/" + std::to_string(m_fd);
    void* handle = dlopen(procName.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* why = dlerror();
        m_error = m_name + ": " + (why ? why : "cannot be loaded");
        reset();
        return nullptr;
    }
    g_loaded.push_back({st.st_dev, st.st_ino, handle});
    m_fd = -1;  // kept open, on purpose, for as long as the process runs
    m_error.clear();
    return handle;
}
