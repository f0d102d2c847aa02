/*
 * Runs the setup program through the shell in a temporary folder and judges it by its exit status
 * and by what it leaves on disk. The settings file is read back with LoadSettings, then the
 * certificate and key held in it are written out again so that the openssl command line can
 * examine them independently. The second test covers the exit statuses: 0 for success, 1 for a
 * refused overwrite, 2 for an unknown command.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "Oracles.h"
#include "ServiceHarness.h"
#include "app/Settings.h"
#include "codec/Base64.h"

namespace {
using oracle::sh;

const std::string kSetup = SEALGATE_SETUP_BIN;
}  // namespace

TEST(SealgateSetup, InitWritesACompleteLockedDownIdentity) {
    harness::TempDir dir;
    const std::string config = dir.path() + "/etc/sealgate.json";
    // The test does not create the etc folder, so init has to make it before it can write the
    // file.
    ASSERT_EQ(sh(kSetup + " init --config " + config), 0);

    struct stat st;
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. What is left must be read and write for the
    // owner alone, because the file holds the private key together with its pass phrase.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Settings s;
    std::string error;
    ASSERT_TRUE(LoadSettings(config, s, error)) << error;
    EXPECT_EQ(s.firstPort, 5376);
    EXPECT_EQ(s.portCount, 5);
    EXPECT_EQ(s.pauseMs, 100);
    EXPECT_EQ(s.requestTimeoutMs, 3000);
    EXPECT_EQ(s.requestKey, kDefaultRequestKey);
    EXPECT_EQ(s.makerPin, "");  // a guessed PIN costs a try: never presented unless set
    EXPECT_TRUE(s.accessAsk);
    EXPECT_EQ(s.pinProgram, "pinentry");
    EXPECT_EQ(s.tlsCertificate.find('\n'), std::string::npos);

    // The server certificate, the authority beside the file, and the key.
    const std::string ca = dir.path() + "/etc/sealgate-ca.pem";
    const std::string cert = dir.path() + "/server.der";
    // The unnamed stream is closed at the end of the statement, so the bytes are on disk before
    // openssl opens the file.
    std::ofstream(cert, std::ios::binary) << Base64::decode64(s.tlsCertificate);
    const std::string key = dir.path() + "/server.key";
    std::ofstream(key) << s.tlsPrivateKey;
    std::string out;
    ASSERT_EQ(sh("openssl x509 -inform DER -in " + cert + " -out " + cert + ".pem"), 0);
    EXPECT_EQ(sh("openssl verify -CAfile " + ca + " -purpose sslserver " + cert + ".pem", &out), 0) << out;
    EXPECT_EQ(sh("openssl x509 -inform DER -in " + cert + " -noout -ext subjectAltName", &out), 0);
    EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
    EXPECT_NE(out.find("IP Address:0:0:0:0:0:0:0:1"), std::string::npos) << out;
    EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
    // A pipeline returns the status of its last command, so 0 means that grep found the text.
    EXPECT_EQ(sh("openssl x509 -inform DER -in " + cert + " -noout -text | grep -q 'Public-Key: (2048 bit)'"), 0);

    // The key is encrypted and opens with the pass phrase only.
    EXPECT_NE(s.tlsPrivateKey.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_NE(sh("openssl pkey -in " + key + " -passin pass:wrong -noout"), 0);
    EXPECT_EQ(sh("openssl pkey -in " + key + " -passin pass:" + s.tlsPassphrase + " -noout"), 0);

    // The authority can vouch for these three names only, and for nothing below it.
    EXPECT_EQ(sh("openssl x509 -in " + ca + " -noout -text", &out), 0);
    EXPECT_NE(out.find("CA:TRUE, pathlen:0"), std::string::npos) << out;
    // The line break right after "Certificate Sign" matters: a further usage would follow on the
    // same line after a comma, and the match would fail.
    EXPECT_NE(out.find("Key Usage: critical\n                Certificate Sign\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Name Constraints: critical"), std::string::npos) << out;
    // A mask with all bits set narrows the permitted range to a single address.
    EXPECT_NE(out.find("IP:127.0.0.1/255.255.255.255"), std::string::npos) << out;
    EXPECT_NE(out.find("IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"), std::string::npos) << out;
    EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
}

TEST(SealgateSetup, RefusesToOverwriteWithoutForce) {
    harness::TempDir dir;
    const std::string config = dir.path() + "/s.json";
    ASSERT_EQ(sh(kSetup + " init --config " + config), 0);
    Settings first, second;
    std::string error;
    ASSERT_TRUE(LoadSettings(config, first, error));
    std::string out;
    EXPECT_EQ(sh(kSetup + " init --config " + config, &out), 1);
    EXPECT_NE(out.find("--force"), std::string::npos);
    ASSERT_TRUE(LoadSettings(config, second, error));
    EXPECT_EQ(first.tlsCertificate, second.tlsCertificate);
    // This run takes the path from the environment instead of --config, and so covers that way in
    // as well.
    EXPECT_EQ(sh("SEALGATE_CONFIG=" + config + " " + kSetup + " init --force"), 0);
    ASSERT_TRUE(LoadSettings(config, second, error));
    EXPECT_NE(first.tlsCertificate, second.tlsCertificate);  // a fresh identity every time
    EXPECT_NE(first.tlsPassphrase, second.tlsPassphrase);
    EXPECT_EQ(sh(kSetup + " bogus"), 2);
}
