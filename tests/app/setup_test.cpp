/*
 * Runs the built sealgate-setup program as a user would and checks the outcome with other tools:
 * LoadSettings, openssl, certutil and file modes. Each test that writes files works in its own
 * temporary folder, where init leaves the settings file with the authority's certificate beside
 * it, and later commands build on those two. The exit status is part of what is tested: 0 for
 * success, 1 for a refusal or a status that is not all good, 2 for wrong arguments. Several checks
 * compare printed text, so rewording a message means changing it here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "Command.h"
#include "OtherUser.h"
#include "TempDir.h"
#include "app/Settings.h"
#include "codec/Base64.h"
#include "sealgate/Version.h"

#include <json/json.h>

namespace {
using testsupport::run;

// The build supplies the path. Commands are joined as plain text for a shell, without quotes, so
// neither this path nor the temporary folder's may contain spaces.
const std::string kSetup = SEALGATE_SETUP_BIN;
}  // namespace

TEST(SealgateSetup, InitWritesACompleteLockedDownIdentity) {
    testsupport::TempDir dir;
    // No step here makes the etc folder, so init has to create it.
    const std::string config = dir.path() + "/etc/sealgate.json";
    ASSERT_EQ(run(kSetup + " init --config " + config), 0);

    struct stat st;
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Settings s;
    std::string error;
    ASSERT_TRUE(LoadSettings(config, s, error)) << error;
    EXPECT_EQ(s.firstPort, 5376);
    EXPECT_EQ(s.portCount, 5);
    EXPECT_EQ(s.pauseMs, 0);
    EXPECT_EQ(s.requestTimeoutMs, 3000);
    EXPECT_EQ(s.requestKey, kDefaultRequestKey);
    EXPECT_EQ(s.makerPin, "");  // a guessed PIN costs a try: never presented unless set
    EXPECT_TRUE(s.accessAsk);
    EXPECT_EQ(s.pinProgram, "pinentry");
    // The certificate is stored as Base64 on a single line, without PEM's header and line breaks,
    // so decoding it below gives plain DER.
    EXPECT_EQ(s.tlsCertificate.find('\n'), std::string::npos);

    // The server certificate, the authority beside the file, and the key.
    const std::string ca = dir.path() + "/etc/sealgate-ca.pem";
    const std::string cert = dir.path() + "/server.der";
    std::ofstream(cert, std::ios::binary) << Base64::decode64(s.tlsCertificate);
    const std::string key = dir.path() + "/server.key";
    std::ofstream(key) << s.tlsPrivateKey;
    std::string out;
    // An ASSERT, because the verification that follows needs the PEM file this step writes.
    ASSERT_EQ(run("openssl x509 -inform DER -in " + cert + " -out " + cert + ".pem"), 0);
    // Shows two things at once: the certificate chains to this authority, and its purpose allows a
    // TLS server.
    EXPECT_EQ(run("openssl verify -CAfile " + ca + " -purpose sslserver " + cert + ".pem", &out), 0)
        << out;
    EXPECT_EQ(run("openssl x509 -inform DER -in " + cert + " -noout -ext subjectAltName", &out), 0);
    EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
    // openssl prints the IPv6 loopback address ::1 in this long form.
    EXPECT_NE(out.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << out;
    EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
    // A pipeline ends with the status of its last command, so 0 means that grep found the line.
    EXPECT_EQ(run("openssl x509 -inform DER -in " + cert +
                  " -noout -text | grep -q 'Public-Key: (2048 bit)'"),
              0);

    // The key is encrypted and opens with the pass phrase only.
    EXPECT_NE(s.tlsPrivateKey.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    // Without this check, the success on the next line would not show that the pass phrase
    // matters.
    EXPECT_NE(run("openssl pkey -in " + key + " -passin pass:wrong -noout"), 0);
    EXPECT_EQ(run("openssl pkey -in " + key + " -passin pass:" + s.tlsPassphrase + " -noout"), 0);

    // The authority can vouch for these three names only, and for nothing below it.
    EXPECT_EQ(run("openssl x509 -in " + ca + " -noout -text", &out), 0);
    // A path length of 0 lets the authority sign server certificates but no further authority
    // beneath it.
    EXPECT_NE(out.find("CA:TRUE, pathlen:0"), std::string::npos) << out;
    // The line break right after Certificate Sign is part of the match: a second usage on that
    // line would make it fail.
    EXPECT_NE(out.find("Key Usage: critical\n                Certificate Sign\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Name Constraints: critical"), std::string::npos) << out;
    // A mask with every bit set narrows the permitted range to the single address. The IPv6 entry
    // below does the same.
    EXPECT_NE(out.find("IP:127.0.0.1/255.255.255.255"), std::string::npos) << out;
    EXPECT_NE(out.find("IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
}

TEST(SealgateSetup, RefusesToOverwriteWithoutForce) {
    testsupport::TempDir dir;
    const std::string config = dir.path() + "/s.json";
    ASSERT_EQ(run(kSetup + " init --config " + config), 0);
    Settings first, second;
    std::string error;
    ASSERT_TRUE(LoadSettings(config, first, error));
    std::string out;
    EXPECT_EQ(run(kSetup + " init --config " + config, &out), 1);
    EXPECT_NE(out.find("--force"), std::string::npos);
    ASSERT_TRUE(LoadSettings(config, second, error));
    // A new identity would have brought a different certificate, so equality shows that the
    // refused run left the file alone.
    EXPECT_EQ(first.tlsCertificate, second.tlsCertificate);
    // The path comes from the environment this time, which also shows that init follows
    // SEALGATE_CONFIG when --config is not given.
    EXPECT_EQ(run("SEALGATE_CONFIG=" + config + " " + kSetup + " init --force"), 0);
    ASSERT_TRUE(LoadSettings(config, second, error));
    EXPECT_NE(first.tlsCertificate, second.tlsCertificate);  // a fresh identity every time
    EXPECT_NE(first.tlsPassphrase, second.tlsPassphrase);
    // An unknown command is a usage error, kept apart from the refusal above by its status.
    EXPECT_EQ(run(kSetup + " bogus"), 2);
}

TEST(SealgateSetup, InitIfMissingKeepsTheFileAndMakesAPrivateFolder) {
    testsupport::TempDir dir;
    const std::string config = dir.path() + "/new/sealgate.json";
    ASSERT_EQ(run(kSetup + " init --if-missing --config " + config), 0);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Settings first, again;
    std::string error;
    ASSERT_TRUE(LoadSettings(config, first, error)) << error;
    EXPECT_TRUE(
        first.warnings.empty());  // init writes only members it knows, readable by its owner only
    // The file exists now, and the run still has to report success. The comparison below shows
    // that it kept the old identity.
    ASSERT_EQ(run(kSetup + " init --if-missing --config " + config), 0);
    ASSERT_TRUE(LoadSettings(config, again, error));
    EXPECT_EQ(first.tlsCertificate, again.tlsCertificate);
    // The two options contradict each other, so the program rejects them together as wrong
    // arguments.
    EXPECT_EQ(run(kSetup + " init --if-missing --force --config " + config), 2);
}

TEST(SealgateSetup, InitMakesTheSettingsFolderPrivateOrRefuses) {
    testsupport::OtherUser other;
    // A folder of the user's own is tightened to 0700, whether others could write to it or only
    // read it. One with the sticky bit (the leading 1 in 01777), as /tmp has, is meant for
    // sharing, so init refuses it and changes nothing. It treats a folder owned by someone else
    // the same way.
    struct Case {
        const char* what;
        mode_t mode;
        bool othersFolder;
        int status;
        std::string says;
    } cases[] = {
        {"a folder others can write", 0777, false, 0, ""},
        {"a readable folder", 0755, false, 0, ""},
        {"a shared folder", 01777, false, 1, "a folder shared with other users (mode 1777)"},
        {"another user's folder", 0700, true, 1, "owned by user "},
    };
    for (const Case& c : cases) {
        // Giving a folder to another user is not possible in every environment, so this row is
        // skipped with the reason printed.
        if (c.othersFolder && !other.made()) {
            std::printf("skipped %s: %s\n", c.what, other.why().c_str());
            continue;
        }
        testsupport::TempDir dir;
        const std::string folder = dir.path("conf"), config = folder + "/sealgate.json";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // mkdir's mode is reduced by the umask: with 022, a request for 0777 would give 0755.
        // chmod sets the exact mode.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.othersFolder) {
            ASSERT_TRUE(other.own(folder));
        }
        std::string out;
        // Refusals are written to standard error, so it is joined to the output that the checks
        // below read.
        EXPECT_EQ(run(kSetup + " init --config " + config + " 2>&1", &out), c.status) << c.what;
        struct stat st;
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        if (c.status == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what;
        } else {
            // The wider mask 07777 keeps the sticky bit, so that 01777 is not mistaken for 0777.
            EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what << ": left as it was";
            EXPECT_EQ(out.rfind("sealgate-setup: " + folder + ": ", 0), 0u) << out;
            EXPECT_NE(out.find(c.says), std::string::npos) << out;
            EXPECT_NE(access(config.c_str(), F_OK), 0) << c.what << ": a file was written";
        }
    }
}

// trust and untrust against NSS databases in a temporary home: Chromium's
// (made by trust) and Firefox profiles in both places Firefox keeps them,
// found by profiles.ini or by their database; certutil -L is the oracle.
TEST(SealgateSetup, TrustIsIdempotentFollowsInitAndIsUndone) {
    // The steps depend on each other: each command works on the databases as the one before left
    // them.
    testsupport::TempDir dir;
    const std::string home = dir.path() + "/home";
    const std::string config = dir.path() + "/cfg/sealgate.json";
    // Started once (it has a database), listed nowhere.
    const std::string started = home + "/.mozilla/firefox/ab12.default-release";
    // Made but never started: named by profiles.ini, relative and absolute, no database yet.
    const std::string xdgRoot = home + "/.config/mozilla/firefox";
    const std::string fresh = xdgRoot + "/cd34.default-esr";
    const std::string elsewhere = dir.path() + "/profiles/work";
    // Points the program at the temporary home. XDG_CONFIG_HOME is removed because a value from
    // the real session could lead it to the tester's own profiles.
    const std::string env = "env -u XDG_CONFIG_HOME HOME=" + home + " ";
    // Only the started profile gets a database here. The other two are bare folders, so trust has
    // to create theirs.
    ASSERT_EQ(run("mkdir -p " + started + " " + fresh + " " + elsewhere +
                  " && certutil -N -d sql:" + started + " --empty-password"),
              0);
    // Profile1 gives an absolute path. Profile0's path is relative to the folder of profiles.ini,
    // so cd34.default-esr there means the profile in `fresh`. The Install section names a default
    // but has no Path of its own.
    std::ofstream(xdgRoot + "/profiles.ini")
        << "[General]\nStartWithLastProfile=1\n\n[Profile1]\nName=work\nIsRelative=0\nPath="
        << elsewhere << "\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=cd34.default-esr\n"
        << "Default=1\n\n[Install4F96D1932A9F858E]\nDefault=cd34.default-esr\n";
    ASSERT_EQ(run(kSetup + " init --config " + config), 0);

    std::string out;
    EXPECT_EQ(run(env + kSetup + " status --config " + config, &out), 1) << out;
    EXPECT_NE(out.find("Firefox profile " + fresh + ": no certificate database yet"),
              std::string::npos)
        << out;

    // Nickname and trust flags of every sealgate authority in a database.
    auto ours = [&](const std::string& db) {
        // The status of run is ignored on purpose: grep fails when nothing matches, and an empty
        // listing is then the right answer.
        std::string listed;
        run("certutil -L -d sql:" + db + " | grep '^sealgate local authority'", &listed);
        return listed;
    };
    auto name = [&] {
        std::string cn;
        // Reads the authority's common name from the certificate beside the settings. It is read
        // again after init --force, because the name changes with the identity.
        run("openssl x509 -in " + dir.path() +
                "/cfg/sealgate-ca.pem -noout -subject -nameopt multiline | "
                "sed -n 's/^ *commonName *= //p'",
            &cn);
        return cn.substr(0, cn.find('\n'));
    };
    const std::string chromium = home + "/.pki/nssdb";
    // Nothing above makes the Chromium database, so its presence here relies on trust creating it.
    const std::vector<std::string> dbs = {chromium, started, fresh, elsewhere};
    std::string first = name();
    ASSERT_EQ(first.rfind("sealgate local authority ", 0), 0u) << first;
    // The second round repeats the same command. Exactly one line per database afterwards shows
    // that it added no duplicate.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(run(env + kSetup + " trust --config " + config, &out), 0) << out;
        for (const auto& db : dbs) {
            std::string listed = ours(db);
            EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1) << db << "\n" << listed;
            EXPECT_NE(listed.find(first), std::string::npos) << listed;
            EXPECT_NE(listed.find("C,,"), std::string::npos) << listed;  // TLS servers only
        }
    }
    // Still 1 although every database trusts the authority, because status also looks at the
    // service.
    EXPECT_EQ(run(env + kSetup + " status --config " + config, &out), 1) << out;  // nothing runs
    EXPECT_NE(out.find("service: not running"), std::string::npos) << out;
    for (const auto& profile : {started, fresh, elsewhere})
        EXPECT_NE(out.find("Firefox profile " + profile + ": trusts the authority\n"),
                  std::string::npos)
            << out;

    // A new identity replaces the old authority everywhere.
    ASSERT_EQ(run(kSetup + " init --force --config " + config), 0);
    std::string second = name();
    // The checks below tell the old authority from the new one by name, so they would prove
    // nothing if the names were equal.
    ASSERT_NE(second, first);
    ASSERT_EQ(run(env + kSetup + " trust --config " + config), 0);
    for (const auto& db : dbs) {
        std::string listed = ours(db);
        EXPECT_EQ(listed.find(first), std::string::npos) << listed;
        EXPECT_NE(listed.find(second), std::string::npos) << listed;
    }

    ASSERT_EQ(run(env + kSetup + " untrust --config " + config), 0);
    // The listing matches by the common prefix, so an empty one means that no sealgate authority
    // is left, whichever identity made it.
    for (const auto& db : dbs) EXPECT_EQ(ours(db), "") << db;

    // Without an authority there is nothing to trust.
    EXPECT_EQ(run(env + kSetup + " trust --config " + dir.path() + "/none/s.json", &out), 1);
    EXPECT_NE(out.find("sealgate-setup init"), std::string::npos) << out;

    // A home without Firefox says so.
    EXPECT_EQ(run("env -u XDG_CONFIG_HOME HOME=" + dir.path() + "/cfg " + kSetup +
                      " status --config " + config,
                  &out),
              1);
    // This home holds only the settings files, so both places that Firefox uses must be named as
    // searched.
    EXPECT_NE(out.find("Firefox: no profile found (looked in " + dir.path() +
                       "/cfg/.mozilla/firefox, " + dir.path() + "/cfg/.config/mozilla/firefox"),
              std::string::npos)
        << out;
}

// The system store: --user is root's, with --system; taking out an authority
// that is not there succeeds and says so. (Adding one changes this machine's
// store, which the package check does in a throw-away root.)
TEST(SealgateSetup, SystemTrustArguments) {
    testsupport::TempDir dir;
    const std::string config = dir.path() + "/sealgate.json";
    ASSERT_EQ(run(kSetup + " init --config " + config), 0);
    std::string out;
    // Without --system the --user option has no meaning, so this is a usage error for root and for
    // other users alike.
    EXPECT_EQ(run(kSetup + " trust --user nobody --config " + config, &out), 2) << out;
    EXPECT_NE(out.find("--user NAME is for root, with --system"), std::string::npos) << out;

    // The expected result depends on who runs the test, so both outcomes are written out and each
    // run checks one of them.
    const bool root = geteuid() == 0;
    int status = run(kSetup + " untrust --system --config " + config, &out);
    if (root) {
        EXPECT_EQ(status, 0) << out;
        // Expects a machine whose system store holds no sealgate authority of root; with one
        // present, this text would not appear.
        EXPECT_NE(out.find("system store: no sealgate authority of root (nothing to remove)"),
                  std::string::npos)
            << out;
        // Only root gets as far as the lookup of the name, and an unknown user counts as a wrong
        // argument.
        EXPECT_EQ(run(kSetup + " trust --system --user no-such-user-here --config " + config, &out),
                  2);
        EXPECT_NE(out.find("no user 'no-such-user-here'"), std::string::npos) << out;
    } else {
        EXPECT_EQ(status, 1) << out;
        // Another user cannot change the system store, so the program has to print the command
        // that would do it through sudo.
        EXPECT_NE(out.find("sudo sealgate-setup untrust --system --user "), std::string::npos)
            << out;
    }
}

// project(VERSION) is the one place the version is set: the programs print the
// generated header's, and web/package.json carries it in semantic-version form
// (npm takes three numbers: the fourth follows a hyphen, 2.0.0.1 is 2.0.0-1).
TEST(SealgateSetup, OneVersionEverywhere) {
    std::string out;
    ASSERT_EQ(run(kSetup + " --version", &out), 0);
    EXPECT_EQ(out, std::string("sealgate-setup ") + SEALGATE_VERSION + "\n");
    std::string semver = SEALGATE_VERSION;
    size_t third = semver.find('.', semver.find('.', semver.find('.') + 1) + 1);
    if (third != std::string::npos) semver[third] = '-';
    // The lock file repeats the package's version, so both have to change together.
    for (const char* file : {"package.json", "package-lock.json"}) {
        std::ifstream in(std::string(SEALGATE_SOURCE_DIR) + "/web/" + file);
        Json::Value root;
        in >> root;
        EXPECT_EQ(root["version"].asString(), semver) << file;
    }
}
