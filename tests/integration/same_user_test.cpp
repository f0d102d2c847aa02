// access.same_user_only with two real users on this machine: another user's
// process gets its connection closed before TLS, the service's own user is
// served, and the setting turned off serves both.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>

#include "Command.h"
#include "Service.h"
#include "VersionReply.h"

using namespace testsupport;

namespace {
const char kOtherUser[] = "sealgate-peer";

// Each run starts from the standard settings file and merges one member into it, so the two runs
// differ in same_user_only alone. The returned path goes to --config.
std::string settings(const std::string& dir, int port, bool sameUserOnly) {
    std::string path = writeSettings(dir, port, 1, 0, 3000);
    patchSettings(path, std::string(R"({"access":{"same_user_only":)") +
                            (sameUserOnly ? "true" : "false") + "}}");
    return path;
}

// curl as `user` (empty: this test's own user); what it printed and its status.
int curlAs(const std::string& user, const std::string& url, std::string& out) {
    // -k accepts the service's own certificate authority, which curl does not know. -sS leaves
    // just the reply or an error text in the output, so it can be compared whole.
    std::string cmd =
        std::string(CURL_CLI) + " -sSk --max-time 10 --data '{\"interfacetype\":1}' " + url;
    // runuser needs root to switch user without a password, hence the geteuid check in the test.
    if (!user.empty()) cmd = "runuser -u " + user + " -- " + cmd;
    return run(cmd, &out);
}
}  // namespace

TEST(SameUser, AnotherUsersConnectionIsClosedBeforeTls) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a second user and run curl as that user";
    if (std::string(CURL_CLI).empty()) GTEST_SKIP() << "curl missing";
    // The account is made when absent and is left in place, so a later run finds it and skips
    // useradd.
    if (!getpwnam(kOtherUser)) {
        ASSERT_EQ(run(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") +
                      kOtherUser),
                  0);
    }
    // The system picks the number, so it is read back after the account surely exists; the log
    // lines below are built from it.
    const unsigned otherUid = getpwnam(kOtherUser)->pw_uid;

    // A new directory, port and service for each setting keep the first run's log lines out of the
    // second run's output.
    for (bool sameUserOnly : {true, false}) {
        TempDir dir;
        const int port = freePorts(1);
        Service service;
        ASSERT_TRUE(service.start({"--config", settings(dir.path(), port, sameUserOnly)}))
            << service.output();
        for (const char* host : {"127.0.0.1", "[::1]"}) {
            const std::string url =
                std::string("https://") + host + ":" + std::to_string(port) + "/";
            std::string out;
            // The service's own user goes first as the control: once this passes, a failure for
            // the other user cannot come from a service that is down.
            EXPECT_EQ(curlAs("", url, out), 0) << out;
            EXPECT_EQ(out, versionJson()) << host;

            int rc = curlAs(kOtherUser, url, out);
            if (sameUserOnly) {
                EXPECT_NE(rc, 0) << host;
                EXPECT_EQ(out.find(versionJson()), std::string::npos) << out;
            } else {
                EXPECT_EQ(rc, 0) << host << " " << out;
                EXPECT_EQ(out, versionJson()) << host;
            }
        }
        const std::string line =
            "connection v4 closed: its process belongs to user " + std::to_string(otherUid);
        const std::string line6 =
            "connection v6 closed: its process belongs to user " + std::to_string(otherUid);
        // Presence is compared with the setting itself: the line must be there when the check is
        // on and absent when it is off.
        EXPECT_EQ(service.output().find(line) != std::string::npos, sameUserOnly)
            << service.output();
        EXPECT_EQ(service.output().find(line6) != std::string::npos, sameUserOnly)
            << service.output();
    }
}
