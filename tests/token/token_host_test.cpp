// The real token host (sealgate-token-host) with the software SKF token and
// a PKCS#11 module in front of SoftHSM2, each told to crash, abort, exit,
// hang or write to standard output in its signing call. The caller gets the
// family's failure code and one log line, and the next call runs on a new
// host that finds the same certificate again. Signatures made through the
// host are checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "codec/SecretText.h"
#include "softskf_fixture.h"
#include "token/RemoteTokenBackend.h"

namespace {

constexpr uint32_t kSarFail = 0x0A000001;
constexpr uint32_t kCkrGeneralError = 0x5;

// SHA-256 of `msg` as a DER DigestInfo, the input SignPrepared takes for RSA.
std::string Sha256DigestInfo(const std::string& msg) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), md, &n, EVP_sha256(), nullptr);
    static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
    return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) +
           std::string(reinterpret_cast<char*>(md), n);
}

// True when `sig` is an RSA SHA-256 signature of `msg` by the key of `certDer`.
bool SignedBy(const std::string& certDer, const std::string& msg, const std::string& sig) {
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
    if (cert == nullptr) return false;
    const bool ok = testutil::VerifyRsa(X509_get0_pubkey(cert), msg, sig, "sha256");
    X509_free(cert);
    return ok;
}

bool Running(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// What a family needs for the common checks below.
struct Family {
    int type;
    std::string library;
    uint32_t failure;
    std::string faultyCall;                     // the library's entry point that signs
    std::function<void(const char*)> setFault;  // an action, or nullptr to clear
    std::function<void(TokenBackend&)> logIn;
};

TokenHostOptions HostOptions(int timeoutMs) {
    TokenHostOptions options;
    options.program = SEALGATE_TOKEN_HOST_BIN;
    options.callTimeoutMs = timeoutMs;
    return options;
}

// Signs through the host, faults the signing call with each action, and
// checks the answer, the log line and the new host.
void FaultsReplaceTheHost(const Family& f) {
    TokenResult started;
    auto backend = RemoteTokenBackend::Start(f.type, LibraryFile::OpenPath(f.library),
                                             HostOptions(2000), started);
    ASSERT_TRUE(backend) << std::hex << started.code;
    std::vector<TokenCertificate> certs;
    ASSERT_TRUE(backend->ListCertificates(certs).ok());
    ASSERT_FALSE(certs.empty());
    const TokenObjectRef object = certs.front().ref;
    const std::string msg = "through the host";
    TokenSignature sig;
    f.logIn(*backend);
    ASSERT_TRUE(backend->SignPrepared(object, Sha256DigestInfo(msg), sig).ok());
    EXPECT_TRUE(SignedBy(certs.front().der, msg, sig.signature));

    struct Case {
        const char* action;
        // Empty: the call may also succeed. A library that closes the
        // highest descriptor takes the host's socket when that is the
        // highest (the software token), and a file of its own otherwise.
        const char* logged;
    } cases[] = {{"crash", "was ended by signal 11 (Segmentation fault) during SignPrepared"},
                 {"abort", "was ended by signal 6 (Aborted) during SignPrepared"},
                 {"exit", "ended with status 3 during SignPrepared"},
                 {"hang", "SignPrepared took longer than 2000 ms; its host (pid"},
                 {"stdout", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const pid_t before = backend->HostPid();
        f.setFault(c.action);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        TokenResult result = backend->SignPrepared(object, Sha256DigestInfo(msg), sig);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        // What the library writes to its standard output goes to the log
        // (the standard error the host was started with), never to ours.
        EXPECT_EQ(out.find("writes here"), std::string::npos) << out;
        if (*c.logged || !result.ok()) {
            EXPECT_EQ(result.status, TokenStatus::Failed);
            EXPECT_EQ(result.code, f.failure);
            EXPECT_NE(log.find("token library " + f.library + ": "), std::string::npos) << log;
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_FALSE(Running(before));
        }
        // The next call starts a new host, which finds the certificate by
        // value; the login did not survive the old host.
        f.setFault(nullptr);
        f.logIn(*backend);
        if (!result.ok()) {
            EXPECT_NE(backend->HostPid(), before);
        }
        std::string der;
        ASSERT_TRUE(backend->ReadCertificate(object, true, der).ok());
        EXPECT_EQ(der, certs.front().der);
        ASSERT_TRUE(backend->SignPrepared(object, Sha256DigestInfo(msg), sig).ok());
        EXPECT_TRUE(SignedBy(der, msg, sig.signature));
    }
}

class SkfHostTest : public SoftSkfTest {};

TEST_F(SkfHostTest, TheSoftwareTokenThroughTheHostSurvivesEveryFault) {
    Container("rsa", "rsa2048", true);
    Family f;
    f.type = kTokenSkf;
    f.library = SOFTSKF_LIB;
    f.failure = kSarFail;
    f.setFault = [this](const char* action) {
        Admin(action ? std::string("fault SKF_RSASignData ") + action : "fault clear");
    };
    f.logIn = [](TokenBackend& b) {
        SecretText empty;
        int32_t tries = 0;
        ASSERT_TRUE(b.Login(empty, tries).ok());
    };
    FaultsReplaceTheHost(f);
}

TEST_F(SkfHostTest, ALibraryThatCannotOpenAndABrokenLibraryAreAnsweredLikeTheLibrary) {
    // No device: the host says what opening answered, and is gone.
    Admin("set removed on");
    TokenResult result;
    EXPECT_FALSE(RemoteTokenBackend::Start(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB),
                                           HostOptions(5000), result));
    EXPECT_FALSE(result.ok());
    // A library that aborts while the host opens it.
    Admin("set removed off");
    Admin("fault SKF_EnumDev abort");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RemoteTokenBackend::Start(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB),
                                           HostOptions(5000), result));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.code, kSarFail);
    EXPECT_NE(log.find("(Aborted) during Open"), std::string::npos) << log;
}

// The token maker's PIN, a setting of the service, travels with a key
// generation request and is presented in the host as in the service: when
// set, and never again once the token refused it (one try lost, no more).
TEST_F(SkfHostTest, TheMakerPinReachesTheHostWithAKeyGeneration) {
    Container("rsa", "rsa2048", true);
    for (const std::string makerPin : {"", "wrongmaker_p1"}) {
        SCOPED_TRACE(makerPin);
        TokenHostOptions options = HostOptions(60000);
        options.makerPin = makerPin;
        TokenResult started;
        auto b = RemoteTokenBackend::Start(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB), options,
                                           started);
        ASSERT_TRUE(b) << std::hex << started.code;
        TokenLoginState before;
        ASSERT_TRUE(b->LoginState(before).ok());
        ASSERT_GT(before.triesLeft, 1);
        csr_t request;
        request.CN = "maker";
        request.hash = HASH_SM3;
        for (int i = 0; i < 2; ++i) {
            std::string der;
            EXPECT_EQ(b->GenerateRequest(request, der).status, TokenStatus::NotLoggedIn);
        }
        TokenLoginState after;
        ASSERT_TRUE(b->LoginState(after).ok());
        EXPECT_EQ(after.triesLeft, before.triesLeft - (makerPin.empty() ? 0 : 1));
    }
}

#ifdef LOGIN_SHIM_MODULE
class Pkcs11HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = m_dir.path();
        std::filesystem::create_directory(dir + "/tokens");
        m_dir.write("softhsm2.conf",
                    "directories.tokendir = " + dir +
                        "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", m_dir.path("softhsm2.conf").c_str(), 1);
        m_faults = m_dir.write("faults", "");
        setenv("P11SHIM_FAULT", m_faults.c_str(), 1);
        ASSERT_EQ(testsupport::runCommand(std::string(SOFTHSM2_UTIL) +
                                          " --init-token --free --label host-test" +
                                          " --so-pin 12345678 --pin 123456")
                      .status,
                  0);
    }
    void TearDown() override {
        unsetenv("SOFTHSM2_CONF");
        unsetenv("P11SHIM_FAULT");
    }
    static void LogIn(TokenBackend& b) {
        SecretText pin;
        pin.assign("123456", 6);
        int32_t tries = 0;
        const TokenResult rv = b.Login(pin, tries);
        ASSERT_TRUE(rv.ok() || rv.code == 0x100 /* CKR_USER_ALREADY_LOGGED_IN */) << rv.code;
    }
    // A key pair made through the host and a certificate for it issued by
    // the command line, imported through the host.
    void Provision() {
        TokenResult started;
        auto b = RemoteTokenBackend::Start(kTokenPkcs11, LibraryFile::OpenPath(LOGIN_SHIM_MODULE),
                                           HostOptions(60000), started);
        ASSERT_TRUE(b);
        std::vector<TokenCertificate> certs;
        ASSERT_TRUE(b->ListCertificates(certs).ok());
        LogIn(*b);
        csr_t request;
        request.CN = "Host";
        request.hash = HASH_SHA256;
        std::string der;
        ASSERT_TRUE(b->GenerateRequest(request, der).ok());
        const std::string o = OPENSSL_CLI;
        const std::string ca = " -CA " + m_dir.path("ca.pem") + " -CAkey " + m_dir.path("ca.key");
        for (const std::string& command :
             {o + " req -x509 -newkey rsa:2048 -nodes -subj /CN=CA -days 1 -keyout " +
                  m_dir.path("ca.key") + " -out " + m_dir.path("ca.pem"),
              o + " x509 -req -inform DER -in " + m_dir.write("req.der", der) + ca +
                  " -days 1 -outform DER -out " + m_dir.path("cert.der")})
            ASSERT_EQ(testsupport::runCommand(command).status, 0) << command;
        TokenImport import;
        import.certificate = testsupport::readFile(m_dir.path("cert.der"));
        ASSERT_TRUE(b->Import(import).ok());
    }

    testsupport::TempDir m_dir;
    std::string m_faults;
};

TEST_F(Pkcs11HostTest, AModuleThroughTheHostSurvivesEveryFault) {
    Provision();
    Family f;
    f.type = kTokenPkcs11;
    f.library = LOGIN_SHIM_MODULE;
    f.failure = kCkrGeneralError;
    f.setFault = [this](const char* action) {
        testsupport::writeFile(m_faults, action ? std::string("C_Sign ") + action + "\n" : "");
    };
    f.logIn = [](TokenBackend& b) { LogIn(b); };
    FaultsReplaceTheHost(f);
}
#endif

}  // namespace
