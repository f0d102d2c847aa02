// The ELF dynamic-symbol reader on arbitrary file contents: a library named
// by a page is read by it before anything else happens to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "provider/ElfSymbols.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ElfByteReader read = [data, size](uint64_t offset, void* out, size_t len) {
        if (offset > size || len > size - offset) return false;
        std::memcpy(out, data + offset, len);
        return true;
    };
    std::vector<std::string> names;
    std::string why;
    if (!ReadElfExports(read, size, names, why)) {
        if (why.empty() || !names.empty()) std::abort();
        return 0;
    }
    // Every name is a whole, non-empty string from inside the file.
    for (const std::string& name : names)
        if (name.empty() || name.size() > size || name.find('\0') != std::string::npos)
            std::abort();
    return 0;
}
