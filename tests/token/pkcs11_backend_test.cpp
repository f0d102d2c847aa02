// The PKCS#11 back end on SoftHSM2, loaded from an open file as the service
// loads a module. Requests, signatures and ciphertexts are checked with
// OpenSSL and its command line; certificates are issued by the command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>

#include "Command.h"
#include "Crypto.h"
#include "TempDir.h"
#include "codec/SecretText.h"
#include "test_util.h"
#include "token/TokenBackend.h"

namespace {

// SetUp gives the token this user PIN, and the tests log in with it.
const char kPin[] = "123456";

// The DER DigestInfo of SHA-384 over `msg`, as a caller prepares it.
std::string Sha384DigestInfo(const std::string& msg) {
    unsigned char md[48];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), md, &n, EVP_sha384(), nullptr);
    static const unsigned char prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x02, 0x05, 0x00, 0x04, 0x30};
    // Explicit lengths keep zero bytes in both parts: 19 bytes of prefix and 48 of digest make 67.
    return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) +
           std::string(reinterpret_cast<char*>(md), n);
}

// Encrypts outside the token with PKCS#1 v1.5 padding, so that Decrypt is tested on a ciphertext
// the back end did not make. Returns an empty string when a step fails.
std::string RsaEncrypt(EVP_PKEY* key, const std::string& plain) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t len = 0;
    std::string out;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size()) == 1) {
        // The first call, without an output buffer, gives the largest size needed; the second sets
        // len to the bytes really written, and the string is cut to that.
        out.resize(len);
        if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len, in,
                             plain.size()) == 1)
            out.resize(len);
        else out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

class Pkcs11BackendTest : public ::testing::Test {
protected:
    // A fresh SoftHSM2 token for every test; the module reads SOFTHSM2_CONF
    // on each C_Initialize.
    void SetUp() override {
        const std::string dir = m_dir.path();
        // Stops here when the folder could not be made; an empty path would turn the next line's
        // folder into "/tokens" at the root.
        ASSERT_FALSE(dir.empty());
        std::filesystem::create_directory(dir + "/tokens");
        m_dir.write("softhsm2.conf",
                    "directories.tokendir = " + dir +
                        "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Set before the utility runs, because the child process inherits it; the module loaded
        // into this process reads the same variable.
        setenv("SOFTHSM2_CONF", m_dir.path("softhsm2.conf").c_str(), 1);
        Run(std::string(SOFTHSM2_UTIL) + " --init-token --free --label sealgate-test" +
            " --so-pin 12345678 --pin " + kPin);
    }
    // The folder goes with the fixture, so the variable must not go on naming a file in it for
    // later tests.
    void TearDown() override { unsetenv("SOFTHSM2_CONF"); }

    // A failing command is recorded with its output but does not stop the test, since an EXPECT in
    // a helper returns to the caller.
    std::string Run(const std::string& command) {
        const testsupport::CommandResult r = testsupport::runCommand(command);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
        return r.out;
    }
    std::unique_ptr<TokenBackend> Open() {
        TokenResult rv;
        auto backend = OpenTokenBackend(kTokenPkcs11, LibraryFile::OpenPath(SOFTHSM2_MODULE), rv);
        EXPECT_TRUE(rv.ok()) << std::hex << rv.code;
        return backend;
    }
    // tries starts at 0, so finding -1 shows that Login wrote it, for a right PIN and a wrong one
    // alike.
    static TokenResult LogIn(TokenBackend& b, const char* text) {
        SecretText pin;
        pin.assign(text, std::char_traits<char>::length(text));
        int32_t tries = 0;
        const TokenResult rv = b.Login(pin, tries);
        EXPECT_EQ(tries, -1);  // PKCS#11 does not count
        return rv;
    }
    // A key pair on the token with a certificate for it issued by a CA of
    // the command line's own: the listed certificate.
    TokenCertificate Provision(TokenBackend& b) {
        // Needs a logged-in back end, since GenerateRequest is refused without a login. The steps
        // depend on each other: list, make the key pair and request, issue the certificate, import
        // it, list again.
        std::vector<TokenCertificate> certs;
        EXPECT_TRUE(b.ListCertificates(certs).ok());  // the session requests are made in
        csr_t request;
        request.CN = "Erin";
        request.hash = HASH_SHA256;
        std::string der;
        EXPECT_TRUE(b.GenerateRequest(request, der).ok());
        const std::string o = std::string(OPENSSL_CLI);
        // write stores the request and returns its path while the command is being put together;
        // -verify checks that the request is signed by its own key.
        Run(o + " req -inform DER -in " + m_dir.write("req.der", der) + " -verify -noout");
        // The CA's key pair is made outside the token. Tests use ca.pem later as a certificate the
        // token has no key for.
        Run(o + " req -x509 -newkey rsa:2048 -nodes -subj /CN=CA -days 1 -keyout " +
            m_dir.path("ca.key") + " -out " + m_dir.path("ca.pem"));
        // The certificate carries the public key from the request, which is what lets Import match
        // it to the pair on the token.
        Run(o + " x509 -req -inform DER -in " + m_dir.path("req.der") + " -CA " +
            m_dir.path("ca.pem") + " -CAkey " + m_dir.path("ca.key") +
            " -days 1 -outform DER -out " + m_dir.path("cert.der"));
        // Just the certificate is filled in: the private key was made on the token and has never
        // left it.
        TokenImport import;
        import.certificate = testsupport::readFile(m_dir.path("cert.der"));
        EXPECT_TRUE(b.Import(import).ok());
        EXPECT_TRUE(b.ListCertificates(certs).ok());
        EXPECT_EQ(certs.size(), 1u);
        // The size check above does not stop the function, so an empty list must not reach
        // front().
        return certs.empty() ? TokenCertificate() : certs.front();
    }

    // Tests read cert.der and ca.pem from here after Provision, so the folder has to last as long
    // as the fixture.
    testsupport::TempDir m_dir;
    // 15 characters, a zero byte and 16 more make 32; without the length the message would end at
    // the zero.
    const std::string m_msg = std::string("message to sign\0with a zero byte", 32);
};

TEST_F(Pkcs11BackendTest, RequestsAndImportsAfterALoginInTheListingSession) {
    auto b = Open();
    ASSERT_TRUE(b);
    csr_t request;
    request.CN = "Erin";
    std::string der;
    // No session before the first listing: nothing is made.
    EXPECT_EQ(b->GenerateRequest(request, der).status, TokenStatus::NotFound);
    std::vector<TokenCertificate> certs;
    ASSERT_TRUE(b->ListCertificates(certs).ok());
    EXPECT_TRUE(certs.empty());
    // The same request is now refused for another reason: the listing opened a session, but nobody
    // has logged in. der stays empty.
    const TokenResult before = b->GenerateRequest(request, der);
    EXPECT_EQ(before.status, TokenStatus::NotLoggedIn);
    EXPECT_TRUE(der.empty());

    const TokenResult wrong = LogIn(*b, "000000");
    EXPECT_EQ(wrong.status, TokenStatus::PinIncorrect);
    EXPECT_EQ(wrong.code, b->PinIncorrectCode());
    TokenLoginState state;
    ASSERT_TRUE(b->LoginState(state).ok());
    // A wrong PIN must leave the token logged out, which is checked before the right one is tried.
    EXPECT_FALSE(state.loggedIn);
    EXPECT_FALSE(state.pinPad);
    ASSERT_TRUE(LogIn(*b, kPin).ok());
    ASSERT_TRUE(b->LoginState(state).ok());
    EXPECT_TRUE(state.loggedIn);

    const TokenCertificate cert = Provision(*b);
    // The token has to give back the very bytes the command line issued, both as the certificate
    // and as the value in its reference.
    EXPECT_EQ(cert.der, testsupport::readFile(m_dir.path("cert.der")));
    EXPECT_EQ(cert.ref.der, cert.der);
    EXPECT_FALSE(cert.ref.id.empty());

    // A certificate whose key is on no key pair of the token is refused.
    TokenImport ca;
    // ca.pem is text, while Import takes DER, so it is converted first; otherwise the refusal
    // could come from the format and not from the missing key.
    ca.certificate = testsupport::pemToDer(testsupport::readFile(m_dir.path("ca.pem")));
    EXPECT_EQ(b->Import(ca).status, TokenStatus::BadInput);
}

TEST_F(Pkcs11BackendTest, SignsDecryptsAndSignsPreparedDigests) {
    auto b = Open();
    ASSERT_TRUE(LogIn(*b, kPin).ok());
    const TokenCertificate cert = Provision(*b);
    // Signatures are checked with the key from the certificate, outside the token, so a mismatched
    // key pair would show.
    auto key = testsupport::certPublicKey(cert.der);
    ASSERT_TRUE(key);

    for (int digest : {HASH_SHA1, HASH_SHA256}) {
        TokenSignRequest request;
        request.object = cert.ref;
        request.message = m_msg;
        request.digest = digest;
        TokenSignature sig;
        ASSERT_TRUE(b->Sign(request, sig).ok());
        EXPECT_EQ(sig.certificate, cert.der);
        EXPECT_TRUE(testutil::VerifyRsa(key.get(), m_msg, sig.signature,
                                        digest == HASH_SHA1 ? "SHA1" : "SHA256"));
    }
    TokenSignature prepared;
    // The digest is handed over ready made. Checking against the message with SHA384 shows that
    // the token did not hash it a second time.
    ASSERT_TRUE(b->SignPrepared(cert.ref, Sha384DigestInfo(m_msg), prepared).ok());
    EXPECT_TRUE(testutil::VerifyRsa(key.get(), m_msg, prepared.signature, "SHA384"));

    std::string plain;
    // Starts from an OpenSSL ciphertext; the round trip below would also pass if Encrypt and
    // Decrypt shared a padding of their own.
    ASSERT_TRUE(b->Decrypt(cert.ref, RsaEncrypt(key.get(), "secret text"), plain).ok());
    EXPECT_EQ(plain, "secret text");
    std::string cipher;
    ASSERT_TRUE(b->Encrypt(cert.ref, "round trip", cipher).ok());
    ASSERT_TRUE(b->Decrypt(cert.ref, cipher, plain).ok());
    EXPECT_EQ(plain, "round trip");

    TokenObjectRef gone = cert.ref;
    // Just the value changes while id and label still fit the token's object, so NotFound shows
    // that those two are not enough for a match.
    gone.der = testsupport::pemToDer(testsupport::readFile(m_dir.path("ca.pem")));
    TokenSignature none;
    TokenSignRequest request;
    request.object = gone;
    request.message = m_msg;
    EXPECT_EQ(b->Sign(request, none).status, TokenStatus::NotFound);
}

// A new back end (as after the old process died) finds the object again by
// its value, without a listing; its private key shows only after a login.
TEST_F(Pkcs11BackendTest, ANewBackEndFindsTheObjectByValue) {
    TokenCertificate cert;
    {
        auto first = Open();
        ASSERT_TRUE(LogIn(*first, kPin).ok());
        cert = Provision(*first);
        first->Close();
    }
    auto b = Open();
    TokenSignRequest request;
    request.object = cert.ref;
    request.message = m_msg;
    request.digest = HASH_SHA256;
    TokenSignature sig;
    // Without a login the answer is NotLoggedIn and not NotFound, so a caller knows that a PIN may
    // help.
    const TokenResult hidden = b->Sign(request, sig);
    EXPECT_EQ(hidden.status, TokenStatus::NotLoggedIn);
    EXPECT_TRUE(sig.signature.empty());
    ASSERT_TRUE(LogIn(*b, kPin).ok());
    // The same request, unchanged, succeeds after the login, still without a listing on this back
    // end.
    ASSERT_TRUE(b->Sign(request, sig).ok());
    auto key = testsupport::certPublicKey(cert.der);
    EXPECT_TRUE(testutil::VerifyRsa(key.get(), m_msg, sig.signature, "SHA256"));
}

}  // namespace
