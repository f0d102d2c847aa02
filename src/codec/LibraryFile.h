#pragma once
// LibraryFile: a token library held by an open descriptor, so that the file
// that was checked is the file that is loaded. Whoever opens it decides
// whether it may be loaded; whoever loads it only ever uses the descriptor.
#include <string>

class LibraryFile {
public:
    LibraryFile() = default;
    // Takes ownership of `fd`; `name` is how logs and errors call the file.
    LibraryFile(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}
    ~LibraryFile();
    LibraryFile(LibraryFile&& other) noexcept;
    LibraryFile& operator=(LibraryFile&& other) noexcept;
    LibraryFile(const LibraryFile&) = delete;
    LibraryFile& operator=(const LibraryFile&) = delete;

    // Opens `path` for reading with no trust rule at all (tools and tests
    // that name a library of their own). A FIFO or a device is never opened
    // in a way that blocks, and is refused. Check IsOpen(); Error() says why.
    static LibraryFile OpenPath(const std::string& path);

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Name() const { return m_name; }
    // Why the file could not be opened or loaded; empty otherwise.
    const std::string& Error() const { return m_error; }

    // Maps the library from the descriptor (dlopen of /proc/self/fd/N, never
    // of a name) and answers its handle, or null with Error() set. The
    // library is never unloaded; a file loaded before answers the handle it
    // got then. The descriptor of a file loaded now stays open for the life
    // of the process (one per library), so that its /proc name, which the
    // loader remembers, never comes to stand for another file.
    void* Load();

private:
    void reset();

    int m_fd = -1;
    std::string m_name;
    std::string m_error;
};
