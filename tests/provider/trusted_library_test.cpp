// Which token library paths may be opened.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "provider/TrustedLibrary.h"

namespace {
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/sealgate-trust-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { std::system(("rm -rf " + dir).c_str()); }
};
}  // namespace

TEST(TrustedLibrary, OnlyRegularFilesThatNobodyElseCanChangeOrThatAreListed) {
    Scratch s;
    const std::string lib = s.dir + "/libtoken.so";  // under /tmp: anybody may write there
    std::ofstream(lib) << "x";
    const std::string fifo = s.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = s.dir + "/link.so";
    ASSERT_EQ(symlink(lib.c_str(), link.c_str()), 0);

    SetTrustedTokenLibraries({fifo, s.dir, lib});
    struct Case {
        std::string path;
        bool bare;
        bool allowed;
        const char* why;
    } cases[] = {
        {lib, false, true, ""},                      // listed
        {link, false, true, ""},                     // the listed file by another name
        {fifo, false, false, "not a regular file"},  // listed, but never opened
        {s.dir, false, false, "not a regular file"},
        {"/dev/null", false, false, "not a regular file"},
        {s.dir + "/missing.so", false, false, "no such file"},
        {"/etc/passwd", false, true, ""},  // root's, in root's folders
        {"/etc/passwd", true, true, ""},   // a bare name in the install directory
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(IsTrustedTokenLibrary(c.path, c.bare, why), c.allowed) << c.path;
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.path << ": " << why;
    }

    SetTrustedTokenLibraries({});
    std::string why;
    EXPECT_FALSE(IsTrustedTokenLibrary(lib, false, why));
    EXPECT_NE(why.find("not listed in tokens.libraries"), std::string::npos) << why;
    // A root-owned file is still refused when its folder (here /tmp) lets others write.
    EXPECT_NE(why.find(getuid() == 0 ? "folder /tmp" : "not owned by root"), std::string::npos)
        << why;
}
