// The exports of a shared library, read from its ELF file without loading it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Crypto.h"
#include "TempDir.h"
#include "provider/ElfSymbols.h"

using testsupport::cryptoLibraryPath;
using testsupport::readFile;
using testsupport::TempDir;

namespace {
bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Starts as a failure with no reason, which is also what a file that cannot be opened gives.
struct Read {
    bool ok = false;
    std::vector<std::string> names;
    std::string why;
};

Read fromFile(const std::string& path) {
    Read r;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    // The reader is lent the descriptor; closing it stays with this function.
    r.ok = ReadElfExportsFromFd(fd, r.names, r.why);
    close(fd);
    return r;
}

// Runs the same reader over bytes in memory, so damaged files can be tried without writing them to
// disk.
Read fromBytes(const std::string& bytes) {
    Read r;
    const ElfByteReader read = [&bytes](uint64_t offset, void* out, size_t len) {
        // The first test keeps the subtraction from going below zero, and subtracting avoids a sum
        // of offset and len that could wrap. With 100 bytes, offset 90 and len 20, 20 is more than
        // the 10 left and the read fails.
        if (offset > bytes.size() || len > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, len);
        return true;
    };
    r.ok = ReadElfExports(read, bytes.size(), r.names, r.why);
    return r;
}

// A minimal shared object of either width and byte order: the ELF header,
// then a null section, .dynsym and .dynstr, then the tables.
struct Symbol {
    std::string name;
    unsigned bind;   // 1 global, 2 weak, 0 local
    // The reader has to tell zero from non-zero here and no more: the tests use 7, although the
    // built file has just three sections.
    uint16_t shndx;  // 0: undefined (imported)
};

class ElfBuilder {
public:
    ElfBuilder(bool wide, bool big) : m_wide(wide), m_big(big) {}

    std::string build(const std::vector<Symbol>& symbols) {
        // A string table begins with a zero byte, so offset 0 is the empty name and the first real
        // name starts at 1.
        std::string strtab(1, '\0');
        std::string symtab(symSize(), '\0');  // entry 0 is empty
        for (const Symbol& s : symbols) {
            const size_t name = strtab.size();
            strtab += s.name + '\0';
            std::string e;
            // The binding sits in the high four bits and the type in the low four: a global
            // function is 0x12.
            const unsigned char info = static_cast<unsigned char>((s.bind << 4) | 2);  // FUNC
            // The two widths order the fields differently: the 64-bit entry has info, other and
            // section index before value and size, the 32-bit entry has them after.
            if (m_wide) {
                e = field(name, 4) + char(info) + '\0' + field(s.shndx, 2) + field(0x1000, 8) +
                    field(0, 8);
            } else {
                e = field(name, 4) + field(0x1000, 4) + field(0, 4) + char(info) + '\0' +
                    field(s.shndx, 2);
            }
            symtab += e;
        }
        const size_t ehsize = m_wide ? 64 : 52, shentsize = m_wide ? 64 : 40;
        // With 64-bit headers the section table starts at 64 and takes 192 bytes, so the symbols
        // start at 256. The header and the returned text must follow this same order.
        const size_t shoff = ehsize, symoff = shoff + 3 * shentsize,
                     stroff = symoff + symtab.size();
        std::string out = header(shoff, shentsize, 3);
        out += std::string(shentsize, '\0');  // the null section
        // The link 2 is the index of the string table's section, which is why that section has to
        // come third.
        out += section(11, symoff, symtab.size(), 2, symSize());
        out += section(3, stroff, strtab.size(), 0, 0);
        return out + symtab + strtab;
    }

    size_t symSize() const { return m_wide ? 24 : 16; }

    // Writes v in the file's byte order: 0x1000 in four bytes is 00 10 00 00 little-endian and 00
    // 00 10 00 big-endian.
    std::string field(uint64_t v, size_t width) const {
        std::string out(width, '\0');
        for (size_t i = 0; i < width; ++i)
            out[m_big ? width - 1 - i : i] = static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    }

private:
    std::string header(size_t shoff, size_t shentsize, size_t shnum) const {
        std::string h = std::string(
                            "\x7f"
                            "ELF",
                            4) +
                        char(m_wide ? 2 : 1) + char(m_big ? 2 : 1) + char(1) + std::string(9, '\0');
        const size_t addr = m_wide ? 8 : 4;
        h += field(3, 2) + field(62, 2) + field(1, 4);              // ET_DYN, machine, version
        h += field(0, addr) + field(0, addr) + field(shoff, addr);  // entry, phoff, shoff
        h += field(0, 4) + field(m_wide ? 64 : 52, 2);              // flags, ehsize
        // The last zero means there is no table of section names, so the reader has to find the
        // symbols by section type.
        h += field(0, 2) + field(0, 2) + field(shentsize, 2) + field(shnum, 2) + field(0, 2);
        return h;
    }

    std::string section(uint32_t type, size_t offset, size_t size, uint32_t link,
                        size_t entsize) const {
        // Both widths have the same ten fields in the same order; flags, address, offset, size,
        // alignment and entry size grow from 4 to 8 bytes.
        if (m_wide)
            return field(0, 4) + field(type, 4) + field(0, 8) + field(0, 8) + field(offset, 8) +
                   field(size, 8) + field(link, 4) + field(0, 4) + field(8, 8) + field(entsize, 8);
        return field(0, 4) + field(type, 4) + field(0, 4) + field(0, 4) + field(offset, 4) +
               field(size, 4) + field(link, 4) + field(0, 4) + field(4, 4) + field(entsize, 4);
    }

    bool m_wide, m_big;
};
}  // namespace

TEST(ElfSymbols, RealLibrariesListWhatTheyExport) {
    struct Case {
        std::string path;
        std::vector<std::string> exported, notExported;
    } cases[] = {
        {SOFTSKF_LIB, {"SKF_EnumDev", "SKF_ConnectDev", "SKF_ECCSignData"}, {"SKF_Transmit"}},
        {SOFTSKF_NOENUMDEV_LIB, {"SKF_ConnectDev"}, {"SKF_EnumDev"}},
#ifdef SOFTHSM2_MODULE
        {SOFTHSM2_MODULE, {"C_GetFunctionList", "C_Initialize"}, {"SKF_EnumDev"}},
#endif
        // A system library: its own functions, not those it imports (malloc).
        {cryptoLibraryPath(), {"EVP_sha256"}, {"C_GetFunctionList", "SKF_EnumDev", "malloc"}},
    };
    for (const Case& c : cases) {
        // Stops the test when a library path is empty, as there would be no file to read.
        ASSERT_FALSE(c.path.empty());
        Read r = fromFile(c.path);
        ASSERT_TRUE(r.ok) << c.path << ": " << r.why;
        for (const auto& name : c.exported) EXPECT_TRUE(has(r.names, name)) << c.path << name;
        for (const auto& name : c.notExported) EXPECT_FALSE(has(r.names, name)) << c.path << name;
    }
}

TEST(ElfSymbols, EveryWidthAndByteOrderAndOnlyDefinedGlobalNames) {
    // Of the four, the local name and the imported one must be left out; the weak one counts as an
    // export.
    const std::vector<Symbol> symbols = {
        {"SKF_EnumDev", 1, 7}, {"SKF_Weak", 2, 7}, {"local_helper", 0, 7}, {"imported", 1, 0}};
    for (bool wide : {false, true}) {
        for (bool big : {false, true}) {
            Read r = fromBytes(ElfBuilder(wide, big).build(symbols));
            ASSERT_TRUE(r.ok) << wide << big << ": " << r.why;
            EXPECT_EQ(r.names, (std::vector<std::string>{"SKF_EnumDev", "SKF_Weak"}))
                << wide << big;
        }
    }
}

TEST(ElfSymbols, HostileAndTruncatedFilesAreRefusedNotRead) {
    TempDir dir;
    const std::string lib = readFile(SOFTSKF_LIB);
    // Makes sure that the cut at half the size falls well behind the headers.
    ASSERT_GT(lib.size(), 4096u);
    const std::string text = dir.write("notes.so", "just some text, no library at all\n");
    ASSERT_FALSE(fromFile(text).ok);
    EXPECT_EQ(fromFile(text).why, "not an ELF file");
    // Cut anywhere: in the header, in the code, before the section table at the end.
    for (size_t size :
         {size_t(0), size_t(4), size_t(20), size_t(63), lib.size() / 2, lib.size() - 1}) {
        Read r = fromFile(dir.write("cut.so", lib.substr(0, size)));
        EXPECT_FALSE(r.ok) << size;
        // An empty reason would mean that the file was not opened at all, so this also proves that
        // the reader itself refused it.
        EXPECT_FALSE(r.why.empty()) << size;
    }

    ElfBuilder b(true, false);
    // Two names: a fault in the second must not leave the first behind.
    const std::string good = b.build({{"SKF_EnumDev", 1, 7}, {"SKF_ConnectDev", 1, 7}});
    // sizeof counts the literal's own final zero: 1 + 11 + 1 + 14 + 1 = 28, the length of the
    // string table that build makes for these two names.
    const size_t strings = sizeof("\0SKF_EnumDev\0SKF_ConnectDev");
    ASSERT_TRUE(fromBytes(good).ok);
    // Offsets of the header fields and the .dynsym/.dynstr section entries (64-bit).
    const size_t shoff = 40, shnum = 60, type = 16, dynsym = 64 + 64, dynstr = 64 + 128;
    const std::string table = "a truncated section table",
                      symbols = "a malformed dynamic symbol table";
    // Each patch damages one field of the good file and names the reason expected for it. The
    // wrapping values would pass a careless sum: a table offset of 2^64 - 9 plus 192 bytes comes
    // to 183, and symbols at 256 with a size of 2^64 - 24 end at 232, both inside the 356-byte
    // file. The last patch hits the name offset of the second symbol, at 356 - 28 - 24 = 304.
    struct Patch {
        const char* what;
        size_t at;
        std::string bytes;
        std::string why;
    } patches[] = {
        {"an executable", type, b.field(2, 2), "not a shared library"},
        {"a section table past the end", shoff, b.field(1u << 30, 8), table},
        {"a section table that wraps around", shoff, b.field(~uint64_t(0) - 8, 8), table},
        {"a huge section count", shnum, b.field(0xffff, 2), table},
        {"symbols past the end", dynsym + 24, b.field(1u << 30, 8), symbols},
        {"a symbol size that wraps around", dynsym + 32, b.field(~uint64_t(0) - 23, 8), symbols},
        {"a wrong symbol entry size", dynsym + 56, b.field(16, 8), symbols},
        {"a string table link out of range", dynsym + 40, b.field(9, 4), symbols},
        {"a string table that is no string table", dynstr + 4, b.field(1, 4), symbols},
        {"strings past the end", dynstr + 32, b.field(1u << 20, 8), symbols},
        {"a name outside the strings", good.size() - strings - 24, b.field(500, 4),
         "a symbol name outside its string table"},
    };
    for (const Patch& p : patches) {
        std::string bad = good;
        // Replaces as many bytes as it puts in, so the offsets of everything behind the patch stay
        // right.
        bad.replace(p.at, p.bytes.size(), p.bytes);
        Read r = fromBytes(bad);
        EXPECT_FALSE(r.ok) << p.what;
        EXPECT_EQ(r.why, p.why) << p.what;
        EXPECT_TRUE(r.names.empty()) << p.what;
    }
    // A last name with no terminating zero.
    std::string open = good;
    // The file's last byte is the zero that ends SKF_ConnectDev, so without it the name runs to
    // the end of the table.
    open.back() = 'x';
    EXPECT_FALSE(fromBytes(open).ok);
}
