// Which token library a page can have loaded, through the real service, as
// another local user and a hostile page would try it: a symlink flipped
// during the check, FIFOs, system libraries, folders others can write, and
// names that would write lines into the log.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Crypto.h"
#include "JsonText.h"
#include "OtherUser.h"
#include "PageCommands.h"
#include "SoftToken.h"

using namespace testsupport;

namespace {
const std::string kRefused = R"({"code":2,"pcode":0,"pid":-1})";

// A service with the demo token, whose library constructor marks `marker`.
struct TokenService : RunningService {
    SoftToken token;
    explicit TokenService(const std::string& marker, const std::string& patch = "{}") {
        token.demo();
        start(patch, {{"SEALGATE_MARKER", marker}, {"SOFTSKF_DIR", token.dir()}});
    }
    std::string load(const std::string& id, const std::string& name, int type = 3) const {
        return compact(post(id, getProvider(name, type)));
    }
    // The service still serves a page: a new session loads the token.
    bool answers() const {
        return load("alive-" + std::to_string(++m_alive), SOFTSKF_LIB).rfind(R"({"code":0,)", 0) ==
               0;
    }
    mutable int m_alive = 0;
};

// Swaps `link` between `targets` as fast as it can, as the other user, in a
// process that ends with this one.
pid_t flipper(const OtherUser& user, const std::string& link,
              const std::vector<std::string>& targets) {
    const std::string next = link + ".next";
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgid(user.gid()) != 0 || setuid(user.uid()) != 0) _exit(1);
    for (size_t i = 0;; ++i) {
        unlink(next.c_str());
        if (symlink(targets[i % targets.size()].c_str(), next.c_str()) == 0)
            rename(next.c_str(), link.c_str());
    }
}
}  // namespace

TEST(LibraryTrust, ASymlinkAnotherUserFlipsNeverRunsHisLibraryOrBlocks) {
    OtherUser other;
    if (!other.made()) GTEST_SKIP() << "needs a second local user: " << other.why();
    TempDir base;
    chmod(base.path().c_str(), 0755);
    const std::string his = base.path("his"), marker = base.path("constructor-ran");
    ASSERT_EQ(mkdir(his.c_str(), 0755), 0);
    const std::string evil = his + "/evil.so", fifo = his + "/fifo.so", link = his + "/lib.so";
    writeFile(evil, readFile(MARKER_LIB));
    chmod(evil.c_str(), 0755);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& p : {his, evil, fifo}) ASSERT_TRUE(other.own(p)) << p;

    TokenService r(marker);
    ASSERT_TRUE(r.started) << r.service.output();
    // Held still, each target gets its answer: his library and his FIFO are
    // refused, root's token library is loaded.
    struct Still {
        std::string target, reply;
    } still[] = {
        {evil, kRefused}, {fifo, kRefused}, {SOFTSKF_LIB, R"({"code":0,"pcode":0,"pid":0})"}};
    for (const Still& s : still) {
        unlink(link.c_str());
        ASSERT_EQ(symlink(s.target.c_str(), link.c_str()), 0);
        EXPECT_EQ(r.load("still-" + s.target, link), s.reply) << s.target;
    }

    // Flipped all the while: each request names the link by a name of its
    // own ("./" repeated), so each one is checked and opened afresh.
    unlink(link.c_str());
    pid_t pid = flipper(other, link, {SOFTSKF_LIB, evil, fifo});
    ASSERT_GT(pid, 0);
    int loaded = 0, refused = 0;
    std::string name = his + "/";
    for (int i = 0; i < 200; ++i, name += "./") {
        const std::string reply = r.load("race", name + "lib.so");
        if (reply == kRefused) ++refused;
        else if (reply.rfind(R"({"code":0,"pcode":0,"pid":)", 0) == 0) ++loaded;
        else ADD_FAILURE() << i << ": " << reply;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "his library's constructor ran in the service";
    EXPECT_TRUE(r.answers()) << "the service no longer answers";
    EXPECT_EQ(loaded + refused, 200) << loaded << " loaded, " << refused << " refused";
    const std::string log = r.service.output();
    EXPECT_NE(log.find("refused: owned by user " + std::to_string(other.uid())), std::string::npos)
        << log;
}

TEST(LibraryTrust, APageNamesOnlyTokenLibrariesAndNoLogLines) {
    TempDir scratch;
    const std::string marker = scratch.path("constructor-ran");
    TokenService r(marker);
    ASSERT_TRUE(r.started) << r.service.output();
    const std::string system = cryptoLibraryPath();
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(r.load("s", system, 3), kRefused);
    EXPECT_EQ(r.load("s", system, 4), kRefused);
    // Not listed, yet a token library of the type asked for: loaded.
    EXPECT_EQ(r.load("s", SOFTSKF_LIB, 3), R"({"code":0,"pcode":0,"pid":0})");

    const std::string forged =
        "/no/such.so\nrequest v4 from https://bank.example: sign, code 0, 3 ms\n\x1b[1A\x1b[2K";
    EXPECT_EQ(r.load("s", forged, 3), kRefused);
    EXPECT_TRUE(r.answers());
    const std::string log = r.service.output();
    EXPECT_NE(log.find("token library " + system +
                       " refused: not a token library of type 3: it does not export SKF_EnumDev, "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("token library " + system +
                       " refused: not a token library of type 4: it does not export "
                       "C_GetFunctionList\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("token library /no/such.so\\nrequest v4 from https://bank.example: sign, "
                       "code 0, 3 ms\\n\\x1b[1A\\x1b[2K refused: no such file\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nrequest v4 from https://bank.example"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(LibraryTrust, ListedPathsAndTokenFoldersNeedSafeOwnersToo) {
    TempDir base;
    const std::string marker = base.path("constructor-ran");
    const std::string open = base.path("open"), tokens = base.path("tokens"),
                      safe = base.path("safe");
    for (const std::string& d : {open, tokens, safe}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    chmod(open.c_str(), 0777);
    chmod(tokens.c_str(), 0777);
    // Copies of the marker: whichever is opened leaves the mark.
    const std::string listed = open + "/libmaker.so";
    writeFile(listed, readFile(MARKER_LIB));
    writeFile(tokens + "/libbare.so", readFile(MARKER_LIB));
    writeFile(open + "/target.so", readFile(MARKER_LIB));
    ASSERT_EQ(symlink((open + "/target.so").c_str(), (safe + "/liblink.so").c_str()), 0);

    TokenService r(marker, R"({"tokens":{"libraries":[")" + listed + R"("],"folders":[")" + tokens +
                               R"(",")" + safe + R"("]}})");
    ASSERT_TRUE(r.started) << r.service.output();
    EXPECT_EQ(r.load("t", listed), kRefused);
    EXPECT_EQ(r.load("t", "libbare.so"), kRefused);
    EXPECT_EQ(r.load("t", "liblink.so"), kRefused);  // from a safe folder into an open one
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a refused library's constructor ran";
    const std::string log = r.service.output();
    for (const std::string& line : {"token library " + listed + " refused: folder " + open +
                                        " is writable by others (mode 0777)\n",
                                    "token library libbare.so refused: folder " + tokens +
                                        " is writable by others (mode 0777)\n",
                                    "token library liblink.so refused: folder " + open +
                                        " is writable by others (mode 0777)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;

    // Once the token folder is the owner's alone, its library is opened.
    chmod(tokens.c_str(), 0755);
    r.load("t2", "libbare.so");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << r.service.output();
}
