// The service's processes as a supervisor sees them: one port on both
// loopback addresses, exit statuses, a second instance, SIGTERM, and the
// IPv6 process restarted when it dies or ended when its parent dies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "Command.h"
#include "OtherUser.h"
#include "Service.h"
#include "app/Settings.h"

using namespace testsupport;

namespace {
const std::string kVersionQuery = R"({"interfacetype":1})";

bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Waits until `done` holds, up to `ms`.
template <typename F>
bool eventually(F done, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A value ("pid", "child", "port") from the service's lock file.
int lockValue(const std::string& config, const std::string& key) {
    std::smatch m;
    std::string text = readFile(LockFilePath(config));
    return std::regex_search(text, m, std::regex("(^|\n)" + key + " (-?[0-9]+)")) ? std::stoi(m[2])
                                                                                  : 0;
}

// A settings file in its own folder; the lock file goes there too.
struct Folder {
    TempDir dir;
    std::string config;
    std::map<std::string, std::string> env;
    explicit Folder(int port, int count = 1) {
        config = writeSettings(dir.path(), port, count, 0, 1000);
        env = {{"XDG_RUNTIME_DIR", dir.path()}};
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);  // for LockFilePath here
    }
    // Rewrites one member's text value.
    void replaceText(const std::string& member, const std::string& value) {
        std::string text = readFile(config);
        size_t at = text.find("\"" + member + "\"");
        size_t q1 = text.find('"', text.find(':', at)) + 1;
        size_t q2 = q1;
        while (text[q2] != '"') q2 += text[q2] == '\\' ? 2 : 1;
        text.replace(q1, q2 - q1, value);
        std::ofstream(config) << text;
    }
};
}  // namespace

TEST(ServiceProcess, BothFamiliesShareTheFirstPortFreeOnBoth) {
    int port = freePorts(3);
    PortHolder v4only(port, false);  // port: IPv4 taken, IPv6 free
    Folder s(port, 3);
    Service service;
    ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
    EXPECT_EQ(service.port4(), port + 1);
    EXPECT_EQ(service.port6(), port + 1);
    EXPECT_EQ(lockValue(s.config, "port"), port + 1);
    for (const char* host : {"127.0.0.1", "::1"})
        EXPECT_EQ(bodyOf(post(host, port + 1, kVersionQuery)).rfind("{\"code\":0,", 0), 0u) << host;
}

TEST(ServiceProcess, SigtermAndSigintStopBothProcesses) {
    for (int sig : {SIGTERM, SIGINT}) {
        Folder s(freePorts(1));
        Service service;
        ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
        pid_t parent = service.pid(), child = lockValue(s.config, "child");
        ASSERT_TRUE(alive(child));
        kill(parent, sig);  // the parent only, as a supervisor does
        EXPECT_EQ(service.waitExit(5000), 0) << service.output();
        EXPECT_TRUE(eventually([&] { return !alive(child); }))
            << "child " << child << " left running";
        EXPECT_EQ(service.output().find("ended"), std::string::npos)
            << service.output();  // not restarted
    }
}

TEST(ServiceProcess, DeadIPv6ProcessIsLoggedAndReplaced) {
    int port = freePorts(1);
    Folder s(port);
    Service service;
    ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
    pid_t first = lockValue(s.config, "child");
    ASSERT_TRUE(alive(first));
    kill(first, SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
            int now = lockValue(s.config, "child");
            return now > 0 && now != first && alive(now);
        },
        8000))
        << service.output();
    std::string out = service.output();
    EXPECT_NE(
        out.find("the IPv6 process (pid " + std::to_string(first) + ") was ended by signal 9"),
        std::string::npos)
        << out;
    EXPECT_EQ(bodyOf(post("::1", port, kVersionQuery)).rfind("{\"code\":0,", 0), 0u)
        << service.output();
    EXPECT_EQ(bodyOf(post("127.0.0.1", port, kVersionQuery)).rfind("{\"code\":0,", 0), 0u);
}

TEST(ServiceProcess, IPv6ProcessEndsWithAKilledParent) {
    Folder s(freePorts(1));
    Service service;
    ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
    pid_t child = lockValue(s.config, "child");
    ASSERT_TRUE(alive(child));
    kill(service.pid(), SIGKILL);
    service.waitExit(5000);
    EXPECT_TRUE(eventually([&] { return !alive(child); })) << "orphan " << child;
}

TEST(ServiceProcess, SecondInstanceOnTheSameSettingsIsRefused) {
    Folder s(freePorts(2), 2);
    Service first;
    ASSERT_TRUE(first.start({"--config", s.config}, s.env)) << first.output();
    Service second;
    EXPECT_FALSE(second.start({"--config", s.config}, s.env));
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_NE(second.output().find("another sealgate-service (pid " + std::to_string(first.pid()) +
                                   ") already serves " + s.config),
              std::string::npos)
        << second.output();
    EXPECT_EQ(first.waitExit(100), -1);  // the first one goes on
}

// runuser, su and cron start programs without XDG_RUNTIME_DIR: a service
// started so still finds the running one's lock, and so does status.
TEST(ServiceProcess, OneLockWhateverTheEnvironmentSays) {
    int port = freePorts(2);
    Folder s(port, 2);
    Service first;
    ASSERT_TRUE(first.start({"--config", s.config}, s.env)) << first.output();
    Service second;
    EXPECT_FALSE(second.start({"--config", s.config}, {{"XDG_RUNTIME_DIR", ""}}));
    EXPECT_EQ(second.exitStatus(), 1) << second.output();

    const std::string setup = std::string(SEALGATE_SETUP_BIN) + " status --config ";
    const std::string bare = "env -u XDG_RUNTIME_DIR HOME=" + s.dir.path() + " ";
    std::string out;
    EXPECT_EQ(run(bare + setup + s.config, &out), 0) << out;
    EXPECT_NE(out.find("service: running on port " + std::to_string(port)), std::string::npos)
        << out;

    // Other settings on the same ports: no lock of theirs is held, but the
    // ports are probed and the service there answers.
    TempDir other;
    ASSERT_EQ(run("cp " + s.config + " " + s.dir.path() + "/sealgate-ca.pem " + other.path()), 0);
    EXPECT_EQ(run(bare + setup + other.path() + "/sealgate.json", &out), 0) << out;
    EXPECT_NE(out.find("service: not running with these settings (start it: systemctl --user "
                       "start sealgate; its messages: journalctl --user -u sealgate)\n  but "
                       "https://127.0.0.1:" +
                       std::to_string(port) + "/ answers {\"code\":0,"),
              std::string::npos)
        << out;

    first.stop();
    EXPECT_EQ(run(bare + setup + s.config, &out), 1) << out;
    EXPECT_NE(out.find("service: not running"), std::string::npos) << out;
    EXPECT_EQ(out.find(" but "), std::string::npos) << out;
}

TEST(ServiceProcess, NoFreePortEndsWithStatusOne) {
    int port = freePorts(2);
    PortHolder a(port, true), b(port + 1, false);
    Folder s(port, 2);
    Service service;
    EXPECT_FALSE(service.start({"--config", s.config}, s.env));
    EXPECT_EQ(service.exitStatus(), 1);
    EXPECT_NE(
        service.output().find("no port of " + std::to_string(port) + " to " +
                              std::to_string(port + 1) + " is free on both 127.0.0.1 and ::1"),
        std::string::npos)
        << service.output();
}

TEST(ServiceProcess, UnusableTlsIdentityEndsWithStatusTwo) {
    struct Case {
        std::string member, value, says;
    };
    const Case cases[] = {
        {"passphrase", "wrong", "the TLS private key cannot be decrypted with tls.passphrase"},
        {"private_key",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\\nAAAA\\n-----END ENCRYPTED PRIVATE KEY-----\\n",
         "tls.private_key"},
        {"certificate", "AAAA", "the TLS certificate (tls.certificate) cannot be read"},
    };
    for (const auto& c : cases) {
        Folder s(freePorts(1));
        s.replaceText(c.member, c.value);
        Service service;
        EXPECT_FALSE(service.start({"--config", s.config}, s.env)) << c.member;
        EXPECT_EQ(service.exitStatus(), 2) << c.member;
        std::string out = service.output();
        EXPECT_NE(out.find(s.config + ": the "), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(ServiceProcess, SettingsAnotherUserCanChangeEndWithStatusTwo) {
    OtherUser other;
    struct Case {
        std::string file;  // in the settings' folder; empty: the folder itself
        mode_t mode;       // 0: given to the other user instead
        std::string says;
    } cases[] = {
        {"", 0777, "other users can write it (mode 0777; chmod go-w "},
        {"", 0770, "other users can write it (mode 0770; chmod go-w "},
        {"sealgate.json", 0622, "other users can write it (mode 0622; chmod go-w "},
        {"allowed-origins", 0666, "other users can write it (mode 0666; chmod go-w "},
        {"", 0, "owned by user "},
        {"allowed-origins", 0, "owned by user "},
    };
    for (const Case& c : cases) {
        if (c.mode == 0 && !other.made()) {
            std::printf("skipped another user's %s: %s\n", c.file.c_str(), other.why().c_str());
            continue;
        }
        Folder s(freePorts(1));
        const std::string path = c.file.empty() ? s.dir.path() : s.dir.path(c.file);
        if (c.file == "allowed-origins") writeFile(path, "https://bank.example\n");
        if (c.mode != 0) {
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        } else {
            ASSERT_TRUE(other.own(path));
        }
        Service service;
        EXPECT_FALSE(service.start({"--config", s.config}, s.env)) << path;
        EXPECT_EQ(service.exitStatus(), 2) << path;
        const std::string out = service.output();
        EXPECT_EQ(out.rfind("sealgate-service: " + path + ": " + c.says, 0), 0u) << out;
        if (c.mode == 0) {
            EXPECT_NE(out.find("owned by user " + std::to_string(other.uid())), std::string::npos);
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(ServiceProcess, UnknownMembersGetOneWarningLine) {
    Folder s(freePorts(1));
    std::string text = readFile(s.config);
    text.insert(text.find('{') + 1, "\"colour\":\"blue\",");
    std::ofstream(s.config) << text;
    Service service;
    ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
    std::string out = service.output();
    EXPECT_NE(
        out.find("sealgate-service: warning: " + s.config + ": unknown members ignored: colour\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("warning", out.find("warning") + 1), std::string::npos)
        << out;  // once, not per process
}

TEST(ServiceProcess, SigtermToTheWholeGroupStopsWithoutARestart) {
    Folder s(freePorts(1));
    Service service;
    ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
    pid_t child = lockValue(s.config, "child");
    kill(-service.pid(), SIGTERM);  // as a terminal or a process-group supervisor does
    EXPECT_EQ(service.waitExit(5000), 0) << service.output();
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
    EXPECT_EQ(service.output().find("starting a new one"), std::string::npos) << service.output();
    EXPECT_EQ(lockValue(s.config, "pid"), 0);  // the lock file no longer names a running service
}

// sealgate-setup status against a running service: processes, port, and a
// version query over both families checked against the authority.
TEST(ServiceProcess, StatusReportsARunningService) {
    int port = freePorts(1);
    Folder s(port);
    Service service;
    ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
    const std::string status = std::string(SEALGATE_SETUP_BIN) + " status --config " + s.config +
                               " 2>&1 > " + s.dir.path() + "/status.txt";
    std::string out;
    auto run = [&] {
        int rc = std::system((std::string("HOME=") + s.dir.path() + " " + status).c_str());
        out = readFile(s.dir.path() + "/status.txt");
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(run(), 0) << out;
    const std::string p = std::to_string(port);
    EXPECT_NE(out.find("service: running on port " + p + ": IPv4 process " +
                       std::to_string(service.pid()) + ", IPv6 process " +
                       std::to_string(lockValue(s.config, "child"))),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("https://127.0.0.1:" + p + "/ answers {\"code\":0,\"data\":\"2.0.0.1"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("https://[::1]:" + p + "/ answers {\"code\":0,"), std::string::npos) << out;

    // An authority that did not sign the service's certificate: the query is refused.
    std::string ca = readFile(s.dir.path() + "/sealgate-ca.pem");
    std::system(
        ("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -keyout /dev/null -out " +
         s.dir.path() + "/sealgate-ca.pem 2>/dev/null")
            .c_str());
    EXPECT_EQ(run(), 1) << out;
    EXPECT_NE(out.find("does not answer: certificate not trusted"), std::string::npos) << out;
    std::ofstream(s.dir.path() + "/sealgate-ca.pem") << ca;

    service.stop();
    EXPECT_EQ(run(), 1) << out;
    EXPECT_NE(out.find("service: not running"), std::string::npos) << out;
}

// Both processes hold PINs in memory: no core file, and not dumpable, so that
// other processes of the user cannot read their memory either. A process
// that is not dumpable has its /proc files owned by root, which shows when
// the service runs as another user: as root, the test runs it as nobody.
TEST(ServiceProcess, NeitherProcessLeavesACoreOrLetsItsMemoryBeRead) {
    Folder s(freePorts(1));
    Service service;
    pid_t first = -1;
    const std::string log = s.dir.path() + "/nobody.log";
    if (geteuid() != 0) {
        ASSERT_TRUE(service.start({"--config", s.config}, s.env)) << service.output();
        first = service.pid();
    } else {
        // As root the service runs as nobody, who must be able to reach the
        // program: a clone in a folder of mode 0700 (mktemp -d) hides it.
        for (std::string dir = SEALGATE_SERVICE_BIN; dir.rfind('/') > 0;) {
            dir.erase(dir.rfind('/'));
            struct stat st;
            if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
                GTEST_SKIP() << "nobody cannot reach the service program: " << dir
                             << " is closed to other users";
        }
        const uid_t nobody = 65534;
        ASSERT_EQ(run("chown -R 65534:65534 " + s.dir.path()), 0);
        first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            setpgid(0, 0);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                setresuid(nobody, nobody, nobody) != 0)
                _exit(126);
            execl(SEALGATE_SERVICE_BIN, SEALGATE_SERVICE_BIN, "--config", s.config.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(first, first);
    }
    struct Stop {
        pid_t group;
        bool own;
        ~Stop() {
            if (!own) return;
            kill(-group, SIGTERM);
            waitpid(group, nullptr, 0);
        }
    } stop{first, geteuid() == 0};
    // Both serve once both have set themselves up.
    ASSERT_TRUE(eventually([&] {
        return geteuid() != 0 || readFile(log).find("listening on ::1 port") != std::string::npos;
    })) << readFile(log);
    for (pid_t pid : {first, static_cast<pid_t>(lockValue(s.config, "child"))}) {
        const std::string proc = "/proc/" + std::to_string(pid);
        std::smatch m;
        const std::string limits = readFile(proc + "/limits");
        ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max core file size +(\\S+) +(\\S+)")))
            << limits;
        EXPECT_EQ(m[1], "0") << pid;
        EXPECT_EQ(m[2], "0") << pid;
        struct stat st;
        ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << pid << (pid == first ? " (IPv4)" : " (IPv6)");
        EXPECT_EQ(st.st_gid, 0u) << pid;
    }
}
