/*
 * Walks an ELF file from its identification bytes to the section table, then to the dynamic symbol
 * section and the string table it links to, and collects names from there. The file is reached
 * through a caller's reader function wrapped in a small field decoder that handles byte order and
 * bounds. Both tables are copied to memory first, and the same decoder then runs over the copied
 * symbols. The descriptor variant supplies a pread-based reader and the file's size to the general
 * entry.
 */
#include "provider/ElfSymbols.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace {
// Table sizes a token library never comes near; larger ones are refused
// rather than read.
constexpr uint64_t kMaxSections = 1u << 16;
constexpr uint64_t kMaxSymbols = 1u << 20;
constexpr uint64_t kMaxStringTable = 64u << 20;

constexpr uint32_t kShtStrtab = 3, kShtDynsym = 11;
constexpr uint16_t kEtDyn = 3;
constexpr unsigned kBindGlobal = 1, kBindWeak = 2, kBindUnique = 10;

// Fields of the file's own width and byte order.
class Fields {
public:
    Fields(const ElfByteReader& read, uint64_t size, bool wide, bool big)
        : m_read(read), m_size(size), m_wide(wide), m_big(big) {}

    bool wide() const { return m_wide; }
    uint64_t size() const { return m_size; }

    // An unsigned field of `width` bytes at `offset`.
    bool get(uint64_t offset, size_t width, uint64_t& out) const {
        unsigned char b[8];
        if (width > sizeof b || !within(offset, width) || !m_read(offset, b, width)) return false;
        out = 0;
        // Value byte i comes from b[i] in a little-endian file and from the mirrored place in a
        // big-endian one: bytes 01 02 with width 2 give 0x0201 or 0x0102.
        for (size_t i = 0; i < width; ++i) out |= uint64_t(b[m_big ? width - 1 - i : i]) << (8 * i);
        return true;
    }
    bool within(uint64_t offset, uint64_t len) const {
        // Subtracting after the first test avoids offset + len, which could wrap round to a small
        // sum for huge values. A zero length at the very end passes.
        return offset <= m_size && len <= m_size - offset;
    }

private:
    // Held by reference, so the reader must outlive this object; a lambda passed straight to the
    // constructor would become a temporary that is gone by the first get.
    const ElfByteReader& m_read;
    uint64_t m_size;
    bool m_wide, m_big;
};

struct Section {
    uint64_t type = 0, offset = 0, size = 0, link = 0, entsize = 0;
};

bool readSection(const Fields& f, uint64_t at, Section& s) {
    // sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info,
    // sh_addralign, sh_entsize: words, then address-sized fields.
    if (!f.within(at, f.wide() ? 64 : 40)) return false;
    if (f.wide())
        return f.get(at + 4, 4, s.type) && f.get(at + 24, 8, s.offset) &&
               f.get(at + 32, 8, s.size) && f.get(at + 40, 4, s.link) &&
               f.get(at + 56, 8, s.entsize);
    return f.get(at + 4, 4, s.type) && f.get(at + 16, 4, s.offset) && f.get(at + 20, 4, s.size) &&
           f.get(at + 24, 4, s.link) && f.get(at + 36, 4, s.entsize);
}

bool fail(std::string& why, const char* text) {
    why = text;
    return false;
}

bool readExports(const ElfByteReader& read, uint64_t size, std::vector<std::string>& out,
                 std::string& why) {
    unsigned char ident[16];
    if (size < sizeof ident || !read(0, ident, sizeof ident)) return fail(why, "not an ELF file");
    if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
        return fail(why, "not an ELF file");
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
        return fail(why, "an ELF file of an unknown class or byte order");
    const Fields f(read, size, ident[4] == 2, ident[5] == 2);

    uint64_t type, shoff, shentsize, shnum;
    const bool header = f.wide() ? f.get(16, 2, type) && f.get(40, 8, shoff) &&
                                       f.get(58, 2, shentsize) && f.get(60, 2, shnum)
                                 : f.get(16, 2, type) && f.get(32, 4, shoff) &&
                                       f.get(46, 2, shentsize) && f.get(48, 2, shnum);
    if (!header) return fail(why, "a truncated ELF header");
    if (type != kEtDyn) return fail(why, "not a shared library");
    if (shoff == 0) return fail(why, "no section table");
    if (shentsize != (f.wide() ? 64u : 40u)) return fail(why, "a malformed section table");
    Section first;
    // With 0xff00 sections or more, the count is kept in the first entry.
    if (shnum == 0) {
        if (!readSection(f, shoff, first)) return fail(why, "a truncated section table");
        shnum = first.size;
    }
    // A count still zero after the fallback is refused here. The cap is tested before the
    // multiplication, so the product is at most 65536 * 64 bytes and the entry offsets computed
    // below cannot wrap.
    if (shnum == 0 || shnum > kMaxSections || !f.within(shoff, shnum * shentsize))
        return fail(why, "a truncated section table");

    Section dynsym;
    bool found = false;
    for (uint64_t i = 0; i < shnum && !found; ++i) {
        if (!readSection(f, shoff + i * shentsize, dynsym)) return fail(why, "a truncated section");
        found = dynsym.type == kShtDynsym;
    }
    if (!found) return fail(why, "no dynamic symbol table");
    const uint64_t symSize = f.wide() ? 24 : 16;
    Section strtab;
    // The order of these tests matters: the link is known to be below shnum before it locates the
    // string table's header, and that header is read before its type and size are used. In a
    // 64-bit file a size of 72 means three symbols, while 70 is refused.
    if (dynsym.entsize != symSize || dynsym.size % symSize != 0 ||
        dynsym.size / symSize > kMaxSymbols || !f.within(dynsym.offset, dynsym.size) ||
        dynsym.link == 0 || dynsym.link >= shnum ||
        !readSection(f, shoff + dynsym.link * shentsize, strtab) || strtab.type != kShtStrtab ||
        strtab.size > kMaxStringTable || !f.within(strtab.offset, strtab.size))
        return fail(why, "a malformed dynamic symbol table");

    // Both sizes have passed their caps and lie within the file by now, so the two buffers stay
    // within 64 MiB and 24 MiB whatever the headers claim.
    std::string names(static_cast<size_t>(strtab.size), '\0');
    if (!names.empty() && !read(strtab.offset, &names[0], names.size()))
        return fail(why, "an unreadable string table");
    std::vector<unsigned char> table(static_cast<size_t>(dynsym.size));
    if (!table.empty() && !read(dynsym.offset, table.data(), table.size()))
        return fail(why, "an unreadable dynamic symbol table");
    // Entries from memory now, through the same field reader.
    const ElfByteReader fromTable = [&table](uint64_t offset, void* to, size_t len) {
        if (offset > table.size() || len > table.size() - offset) return false;
        std::copy(table.begin() + static_cast<std::ptrdiff_t>(offset),
                  table.begin() + static_cast<std::ptrdiff_t>(offset + len),
                  static_cast<unsigned char*>(to));
        return true;
    };
    const Fields sym(fromTable, table.size(), f.wide(), ident[5] == 2);
    // Elf32_Sym: name, value, size, info, other, shndx;
    // Elf64_Sym: name, info, other, shndx, value, size.
    const uint64_t infoAt = f.wide() ? 4 : 12, shndxAt = f.wide() ? 6 : 14;
    // A table that is empty or holds just entry 0 gives success with no names.
    for (uint64_t at = symSize; at < table.size(); at += symSize) {  // entry 0 is always empty
        uint64_t name, info, shndx;
        if (!sym.get(at, 4, name) || !sym.get(at + infoAt, 1, info) ||
            !sym.get(at + shndxAt, 2, shndx))
            return fail(why, "a malformed dynamic symbol table");
        // The binding is the high four bits: an info byte of 0x12 gives 1, global.
        const unsigned bind = static_cast<unsigned>(info >> 4);
        if (shndx == 0 || (bind != kBindGlobal && bind != kBindWeak && bind != kBindUnique))
            continue;
        if (name >= names.size()) return fail(why, "a symbol name outside its string table");
        // With names holding a zero byte, foo and a zero byte, offset 1 ends at 4 and gives foo,
        // and offset 2 gives oo, as symbols may share a tail. Without a closing zero byte the
        // whole file is refused.
        const size_t end = names.find('\0', static_cast<size_t>(name));
        if (end == std::string::npos) return fail(why, "a symbol name outside its string table");
        if (end > name) out.push_back(names.substr(static_cast<size_t>(name), end - name));
    }
    return true;
}
}  // namespace

bool ReadElfExports(const ElfByteReader& read, uint64_t size, std::vector<std::string>& out,
                    std::string& why) {
    out.clear();
    why.clear();
    if (readExports(read, size, out, why)) return true;
    out.clear();  // nothing from a table that did not read to its end
    return false;
}

bool ReadElfExportsFromFd(int fd, std::vector<std::string>& out, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(why, "not a regular file");
    const ElfByteReader read = [fd](uint64_t offset, void* to, size_t len) {
        auto* p = static_cast<unsigned char*>(to);
        while (len > 0) {
            ssize_t n = pread(fd, p, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the end came early, for instance because the file shrank after fstat. A
            // short read is no failure: the position advances and the loop asks for the rest.
            if (n <= 0) return false;
            p += n;
            len -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    };
    return ReadElfExports(read, static_cast<uint64_t>(st.st_size), out, why);
}
