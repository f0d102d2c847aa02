// Loading a library from its descriptor, and log text made printable.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "codec/LibraryFile.h"
#include "codec/Trace.h"

TEST(LibraryFile, EachFileKeepsItsOwnLibraryWhateverTheDescriptorNumbers) {
    // Loading a library again by a new descriptor, then another library,
    // reuses descriptor numbers: the second library must not come back as
    // the first one under a number the loader remembers.
    for (int round = 0; round < 3; ++round) {
        LibraryFile full = LibraryFile::OpenPath(SOFTSKF_LIB);
        void* a = full.Load();
        ASSERT_NE(a, nullptr) << full.Error();
        EXPECT_NE(dlsym(a, "SKF_EnumDev"), nullptr);
        LibraryFile variant = LibraryFile::OpenPath(SOFTSKF_NOENUMDEV_LIB);
        void* b = variant.Load();
        ASSERT_NE(b, nullptr) << variant.Error();
        EXPECT_NE(a, b);
        EXPECT_EQ(dlsym(b, "SKF_EnumDev"), nullptr) << round;
        EXPECT_NE(dlsym(b, "SKF_ConnectDev"), nullptr);
    }
}

TEST(LibraryFile, OnlyRegularFilesAreOpenedAndNothingWaits) {
    char tmpl[] = "/tmp/sealgate-libfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, fifo = dir + "/fifo.so", text = dir + "/text.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(std::system(("echo not a library > " + text).c_str()), 0);
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {{fifo, "not a regular file"},  // a FIFO with no writer: no wait
                 {"/dev/zero", "not a regular file"},
                 {dir, "not a regular file"},
                 {dir + "/missing.so", "No such file or directory"}};
    for (const Case& c : cases) {
        LibraryFile f = LibraryFile::OpenPath(c.path);
        EXPECT_FALSE(f.IsOpen()) << c.path;
        EXPECT_EQ(f.Error(), c.path + ": " + c.why);
        EXPECT_EQ(f.Load(), nullptr);
    }
    LibraryFile f = LibraryFile::OpenPath(text);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Load(), nullptr);
    EXPECT_EQ(f.Error().rfind(text + ": ", 0), 0u) << f.Error();
    EXPECT_FALSE(f.IsOpen());  // a failed load keeps no descriptor
    std::system(("rm -rf " + dir).c_str());
}

TEST(PrintableText, NothingFromOutsideStartsALineOrMovesTheCursor) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"libskf.so", "libskf.so"},
        {"a.so\nrequest v4 from https://bank.example: sign, code 0",
         "a.so\\nrequest v4 from https://bank.example: sign, code 0"},
        {"\x1b[2K\r\tx\\n", "\\x1b[2K\\r\\tx\\\\n"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\xe2\x80\xae"
         "cod.so",
         "\\xe2\\x80\\xaecod.so"},  // a right-to-left override
    };
    for (const Case& c : cases) EXPECT_EQ(PrintableText(c.in), c.out);
    EXPECT_EQ(PrintableText(std::string(400, 'a'), 10), "aaaaaaaaaa...");
}
