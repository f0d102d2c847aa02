// The settings file reader on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One in-memory file, rewritten for each input and read through its path.
    static int fd = memfd_create("settings", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

    Settings s;
    std::string error;
    if (!LoadSettings(path, s, error)) {
        // One line that names the file.
        if (error.empty() || error.compare(0, path.size(), path) != 0 ||
            error.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    // What was accepted is within the bounds the reader promises.
    if (s.firstPort < 1 || s.portCount < 1 || s.firstPort + s.portCount - 1 > 65535 ||
        s.pauseMs < 0 || s.requestTimeoutMs < 1 || s.requestMask.size() != 32 ||
        s.requestKey.size() != 32)
        std::abort();
    return 0;
}
