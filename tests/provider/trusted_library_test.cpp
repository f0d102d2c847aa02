// Which token libraries may be opened: the ownership rule on the file and
// its folders, the token folders for bare names, the list, and the exports a
// library named from elsewhere must have.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Crypto.h"
#include "TempDir.h"
#include "provider/TrustedLibrary.h"

using testsupport::cryptoLibraryPath;
using testsupport::readFile;
using testsupport::TempDir;

namespace {
const uid_t kOther = 65534;  // nobody

struct Opened {
    bool ok;
    std::string why;
};

// A token folder, a listed file, and files named from elsewhere, all under
// a private scratch folder (which itself passes the rule: root's, in /tmp).
struct Layout {
    TempDir scratch;
    std::string folder = scratch.path("tokens");
    std::string listed = scratch.path("listed.so");
    std::string other = scratch.path("other");
    TokenLibraryRules rules{{listed}, {scratch.path("missing-folder"), folder}};
    Layout() {
        mkdir(folder.c_str(), 0755);
        mkdir(other.c_str(), 0755);
        scratch.write("tokens/libbare.so", "no ELF needed here");
        scratch.write("listed.so", "nor here");
        scratch.write("other/plain.so", "an ordinary file");
    }
    Opened open(const std::string& name, int type) const {
        LibraryFile file;
        Opened r{false, {}};
        r.ok = OpenTrustedLibrary(rules, name, type, file, r.why);
        if (r.ok && !file.IsOpen()) r.why = "handed out no descriptor";
        return r;
    }
};
}  // namespace

TEST(TrustedLibrary, TokenFoldersListAndExportsDecide) {
    Layout l;
    ASSERT_EQ(symlink(SOFTSKF_LIB, (l.folder + "/liblinked.so").c_str()), 0);
    ASSERT_EQ(symlink(l.listed.c_str(), l.scratch.path("other/tolisted.so").c_str()), 0);
    ASSERT_EQ(mkfifo(l.scratch.path("other/fifo.so").c_str(), 0600), 0);
    struct Case {
        std::string name;
        int type;
        const char* why;  // empty: opened
    } cases[] = {
        {"libbare.so", 3, ""},    // a bare name from the second folder (the first is missing)
        {"liblinked.so", 4, ""},  // a link in the token folder: the admin's choice
        {"libnone.so", 3, "no such file"},
        {l.folder + "/libbare.so", 3, ""},  // the token folder by path
        {l.listed, 4, ""},
        {l.scratch.path("other/tolisted.so"), 3, ""},  // the listed file by another name
        {SOFTSKF_LIB, 3, ""},                          // named from elsewhere: exports SKF_*
        {SOFTSKF_LIB, 4, "not a token library of type 4: it does not export C_GetFunctionList"},
        {SOFTSKF_NOENUMDEV_LIB, 3, "not a token library of type 3: it does not export SKF_EnumDev"},
        {cryptoLibraryPath(), 3, "not a token library of type 3: it does not export SKF_EnumDev, "},
        {cryptoLibraryPath(), 4, "not a token library of type 4"},
        {l.scratch.path("other/plain.so"), 3, "not a token library: not an ELF file"},
        {l.scratch.path("other/fifo.so"), 3, "not a regular file"},
        {l.scratch.path("other"), 3, "not a regular file"},
        {"/dev/null", 4, "not a regular file"},
        {"..", 3, "not a regular file"},
        {l.scratch.path("other/missing.so"), 3, "no such file"},
    };
    for (const Case& c : cases) {
        Opened r = l.open(c.name, c.type);
        EXPECT_EQ(r.ok, *c.why == '\0') << c.name << " " << c.type << ": " << r.why;
        EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << c.name << " " << c.type << ": " << r.why;
    }
}

TEST(TrustedLibrary, OwnersAndModesOfTheFileAndEveryFolderUpTheWay) {
    const std::string bare = "libbare.so";
    // Each case on a fresh layout.
    const bool root = geteuid() == 0;
    {
        Layout m;
        ASSERT_EQ(chmod(m.listed.c_str(), 0666), 0);
        Opened r = m.open(m.listed, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.why, "writable by others (mode 0666)");
    }
    {
        Layout m;
        ASSERT_EQ(chmod(m.folder.c_str(), 0777), 0);
        Opened r = m.open(bare, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.why, "folder " + m.folder + " is writable by others (mode 0777)");
    }
    {
        // The listed file's own folder, up the way: the scratch folder.
        Layout m;
        ASSERT_EQ(chmod(m.scratch.path().c_str(), 0777), 0);
        Opened r = m.open(m.listed, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.why, "folder " + m.scratch.path() + " is writable by others (mode 0777)");
    }
    {
        // A sticky folder counts while its entry is root's or the service's.
        Layout m;
        ASSERT_EQ(chmod(m.scratch.path().c_str(), 01777), 0);
        EXPECT_TRUE(m.open(m.listed, 3).ok);
        if (root) {
            const std::string inner = m.scratch.path("inner");
            mkdir(inner.c_str(), 0755);
            m.scratch.write("inner/lib.so", "x");
            m.rules = TokenLibraryRules{{inner + "/lib.so"}, {}};
            ASSERT_EQ(chown(inner.c_str(), kOther, kOther), 0);
            Opened r = m.open(inner + "/lib.so", 3);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.why, "folder " + m.scratch.path() +
                                 " is shared (mode 1777) and its entry inner is owned by user "
                                 "65534");
        }
    }
    if (!root) GTEST_SKIP() << "the cases with another user's files need root (chown)";
    {
        Layout m;
        ASSERT_EQ(chown(m.listed.c_str(), kOther, kOther), 0);
        Opened r = m.open(m.listed, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.why, "owned by user 65534, neither root nor the service's user");
    }
    {
        Layout m;
        ASSERT_EQ(chown(m.folder.c_str(), kOther, kOther), 0);
        Opened r = m.open(bare, 3);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.why, "folder " + m.folder +
                             " is owned by user 65534, neither root nor the service's user");
    }
}

TEST(TrustedLibrary, TheHandedOutDescriptorIsTheCheckedFile) {
    Layout l;
    LibraryFile file;
    std::string why;
    ASSERT_TRUE(OpenTrustedLibrary(l.rules, SOFTSKF_LIB, 3, file, why)) << why;
    EXPECT_EQ(file.Name(), SOFTSKF_LIB);
    struct stat a, b;
    ASSERT_EQ(fstat(file.Fd(), &a), 0);
    ASSERT_EQ(stat(SOFTSKF_LIB, &b), 0);
    EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
    EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(file.Fd())), readFile(SOFTSKF_LIB));
}
