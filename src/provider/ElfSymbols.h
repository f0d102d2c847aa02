#pragma once
// The names a shared library exports, read from its ELF dynamic symbol table
// without loading it. The file may be hostile: every offset and size is
// checked against the file, and tables are bounded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Reads `len` bytes at `offset` into `out`; false when they are not all there.
using ElfByteReader = std::function<bool(uint64_t offset, void* out, size_t len)>;

// Fills `out` with the names of the symbols the file defines and exports
// (global, weak or unique binding, defined in a section) in its .dynsym
// table, for 32- and 64-bit files of either byte order. False with a reason
// in `why` (and `out` empty) when the file is not an ELF shared object or
// its tables do not fit in its `size` bytes.
bool ReadElfExports(const ElfByteReader& read, uint64_t size, std::vector<std::string>& out,
                    std::string& why);

// The same from an open descriptor (read with pread; the offset is kept).
bool ReadElfExportsFromFd(int fd, std::vector<std::string>& out, std::string& why);
