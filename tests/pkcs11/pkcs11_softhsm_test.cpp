// The PKCS#11 back end on a real module: a SoftHSM2 token made for this run
// in a temporary folder. Signatures, requests and certificates are checked
// with OpenSSL and the command-line tools, not with the back end itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "TestSupport.h"
#include "pkcs11/Cert.h"
#include "pkcs11/Csr.h"
#include "pkcs11/Key.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"

using namespace sealgate::crypto;
using namespace sealgate::crypto::pkcs11;
using p11test::RunCommand;

namespace {

// Drives the slot, session, certificate and key classes against a live token and compares their
// results with what a second session, OpenSSL and pkcs11-tool see. SetUp writes a configuration,
// initialises a token, loads the module and opens two sessions: session belongs to the back end,
// own is read-write and belongs to the test. Helpers working on own log in, create objects and
// read them back. PKCS#11 shares the login state between an application's sessions on a token, so
// a login through own also serves session. Tests that expect a key pair to be made must therefore
// call Login first.
const char kUserPin[] = "123456";
const char kLabel[] = "sealgate-test";

// Gives two lowercase digits per byte, the form in which pkcs11-tool prints an ID: the letter J,
// 0x4A, becomes 4a. The loop variable is unsigned so that bytes from 0x80 up cannot give a
// negative index.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

class SoftHsmTest : public ::testing::Test {
protected:
    // A fresh token for every test, made before the module is loaded; the
    // module reads SOFTHSM2_CONF on each C_Initialize.
    void SetUp() override {
        const std::string dir = Dir();
        ASSERT_FALSE(dir.empty());
        std::filesystem::create_directory(dir + "/tokens");
        p11test::writeFile(dir + "/softhsm2.conf",
                           "directories.tokendir = " + dir +
                               "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Must be set before the utility runs and before Initialize: the child process inherits
        // the variable, and the module in this process then reads the same token folder.
        setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        int status = 0;
        std::string out = RunCommand(std::string(SOFTHSM2_UTIL) + " --init-token --free --label " +
                                         kLabel + " --so-pin 12345678 --pin " + kUserPin,
                                     &status);
        ASSERT_EQ(status, 0) << out;

        ASSERT_TRUE(dll.Load(SOFTHSM2_MODULE)) << dll.LoadError();
        ASSERT_EQ(dll.Initialize(), CKR_OK);
        f = dll.Functions();
        std::vector<std::unique_ptr<Slot>> slots;
        ASSERT_EQ(dll.GetSlotList(slots), CKR_OK);
        ASSERT_FALSE(slots.empty());
        slot = std::move(slots.front());  // the provider's choice: the first slot
        ASSERT_EQ(slot->OpenSession(session), CKR_OK);
        // Creating token objects needs a read-write session, hence CKF_RW_SESSION; PKCS#11
        // requires CKF_SERIAL_SESSION on every C_OpenSession call.
        ASSERT_EQ(f->C_OpenSession(slot->GetSlotID(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                   nullptr, &own),
                  CKR_OK);
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at a failed ASSERT. f is assigned after Initialize
        // has succeeded, so a null f means there is nothing to finalize.
        if (f != nullptr) dll.Finalize();
    }

    // Logging in belongs to the application, not to the back end.
    void Login() {
        // The PIN is passed by length, so the terminating zero is taken off: sizeof gives 7 and
        // the PIN has 6 characters.
        ASSERT_EQ(f->C_Login(own, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, sizeof(kUserPin) - 1),
                  CKR_OK);
    }

    struct Pair {
        // Zero is not a valid PKCS#11 object handle, so a failed generation leaves values that
        // match no object.
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        std::string id;
        EvpPkeyPtr key;  // the public key, read back from the token
    };

    // Makes an RSA pair that stays on the token, with the same CKA_ID on both halves. Needs a
    // prior Login. It returns a value, so it can use EXPECT but not ASSERT; after a failure it
    // goes on and returns a Pair with unusable members.
    Pair GeneratePair(CK_ULONG bits, const std::string& id) {
        Pair p;
        p.id = id;
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        // The templates hold pointers to yes, bits and p.id, so these must stay alive and
        // unchanged until C_GenerateKeyPair returns.
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_ID, &p.id[0], p.id.size()},
                              {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_ID, &p.id[0], p.id.size()},
                               {CKA_SIGN, &yes, 1},
                               {CKA_DECRYPT, &yes, 1}};
        // The 5 and 4 are the lengths of the two templates and must follow any attribute added or
        // removed.
        EXPECT_EQ(f->C_GenerateKeyPair(own, &mech, pub, 5, priv, 4, &p.pub, &p.priv), CKR_OK);
        // The modulus and exponent are read from the stored object, so certificates built on p.key
        // carry the key the token really holds.
        p.key = Key::GetRsaEvpKey(Read(p.pub, CKA_MODULUS), Read(p.pub, CKA_PUBLIC_EXPONENT));
        return p;
    }

    // Stores a certificate directly through the module, bypassing InstallCert, so the listing and
    // signing tests don't depend on installation. The id is the caller's choice and is not
    // compared with any key.
    CK_OBJECT_HANDLE AddCertObject(const std::string& der, const std::string& id) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        // CK_ATTRIBUTE takes non-const pointers, so the inputs are copied into local strings that
        // live through the call.
        std::string idCopy = id, value = der, subject = SubjectOf(der);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_ID, &idCopy[0], idCopy.size()},
                            {CKA_SUBJECT, &subject[0], subject.size()},
                            {CKA_VALUE, &value[0], value.size()}};
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f->C_CreateObject(own, t, 6, &h), CKR_OK);
        return h;
    }

    // Returns the DER encoding of the subject name, the form CKA_SUBJECT has for a certificate.
    static std::string SubjectOf(const std::string& der) {
        p11test::X509Ptr x = testsupport::parseCert(der);
        unsigned char* p = nullptr;
        // With p null, i2d_X509_NAME allocates the buffer itself. The name is owned by x, which
        // therefore has to live until the encoding is done.
        int len = i2d_X509_NAME(X509_get_subject_name(x.get()), &p);
        // A negative length signals an encoding error and becomes an empty string. The bytes are
        // copied here because the buffer is freed next.
        std::string out(reinterpret_cast<char*>(p), len > 0 ? len : 0);
        OPENSSL_free(p);
        return out;
    }

    // Asks twice: with a null pValue the module reports the length, then the second call fills a
    // buffer of that size. A failure gives an empty string, which callers cannot tell from an
    // empty attribute.
    std::string Read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f->C_GetAttributeValue(own, h, &a, 1) != CKR_OK) return "";
        std::string v(a.ulValueLen, '\0');
        a.pValue = &v[0];
        return f->C_GetAttributeValue(own, h, &a, 1) == CKR_OK ? v : "";
    }

    // The module's own order of the token objects of one class.
    std::vector<CK_OBJECT_HANDLE> Objects(CK_OBJECT_CLASS cls) {
        CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof(cls)};
        std::vector<CK_OBJECT_HANDLE> out;
        // A session can have one search active at a time, so each C_FindObjectsInit needs its
        // C_FindObjectsFinal before the next search on own.
        EXPECT_EQ(f->C_FindObjectsInit(own, &t, 1), CKR_OK);
        // One handle is fetched per call; the loop ends on an error or when n comes back as 0.
        CK_OBJECT_HANDLE h;
        CK_ULONG n;
        while (f->C_FindObjects(own, &h, 1, &n) == CKR_OK && n == 1) out.push_back(h);
        f->C_FindObjectsFinal(own);
        return out;
    }

    // Goes through the back end's session, whereas Objects searches through own; comparing the two
    // checks the back end against the module.
    std::vector<std::unique_ptr<Cert>> ListCerts() {
        std::vector<std::unique_ptr<Cert>> certs;
        EXPECT_EQ(session->GetAllCert(certs), CKR_OK);
        return certs;
    }

    std::string Dir() const { return m_dir.path(); }

    // Declared first and so destroyed last, after the members that use the module and its token
    // files. The session and slot below dll are likewise released before it.
    p11test::TempDir m_dir;
    Pkcs11Dll dll;
    CK_FUNCTION_LIST* f = nullptr;
    std::unique_ptr<Slot> slot;
    std::shared_ptr<Session> session;
    CK_SESSION_HANDLE own = 0;
};

TEST_F(SoftHsmTest, FirstSlotHoldsTheTokenAndStartsEmpty) {
    CK_SLOT_INFO info{};
    ASSERT_EQ(slot->GetSlotInfo(info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO token{};
    ASSERT_EQ(f->C_GetTokenInfo(slot->GetSlotID(), &token), CKR_OK);
    // Token labels are a fixed field padded with blanks and have no terminating zero, so the
    // comparison takes just the 13 characters of kLabel.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), sizeof(kLabel) - 1), kLabel);

    EXPECT_TRUE(ListCerts().empty());
    // Closing twice must succeed both times, while using the closed session must give an error
    // rather than an empty list.
    EXPECT_EQ(session->Close(), CKR_OK);
    EXPECT_FALSE(session->IsOpen());
    EXPECT_EQ(session->Close(), CKR_OK);
    std::vector<std::unique_ptr<Cert>> certs;
    EXPECT_EQ(session->GetAllCert(certs), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SoftHsmTest, CertificatesInModuleOrderWithTheirAttributes) {
    auto issuer = p11test::MakeEcKey();
    std::vector<std::string> ders;
    // Keyed by handle because the module may list objects in another order than they were created;
    // each listed certificate is then compared with the DER stored under its own handle.
    std::map<CK_OBJECT_HANDLE, std::string> byHandle;
    for (int i = 0; i < 3; ++i) {
        auto key = p11test::MakeEcKey();
        ders.push_back(
            p11test::MakeCert(key.get(), issuer.get(), "cert " + std::to_string(i), i + 1));
        byHandle[AddCertObject(ders.back(), "id" + std::to_string(i))] = ders.back();
    }
    // This order is the expected one: GetAllCert has to keep the module's sequence, position by
    // position.
    std::vector<CK_OBJECT_HANDLE> order = Objects(CKO_CERTIFICATE);
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 3u);
    for (size_t i = 0; i < certs.size(); ++i) {
        EXPECT_EQ(certs[i]->GetHandle(), order[i]);
        std::string id, subject, value;
        ASSERT_EQ(certs[i]->GetAttribute(id, subject, value), CKR_OK);
        EXPECT_EQ(value, byHandle[order[i]]);
        EXPECT_EQ(certs[i]->toDer(), value);
        EXPECT_EQ(id.substr(0, 2), "id");
        EXPECT_FALSE(certs[i]->bisgm());
        EXPECT_EQ(subject, SubjectOf(value));
    }
}

// The pair whose public key is the certificate's, found among others, signs
// with every mechanism of the table; OpenSSL checks each signature.
TEST_F(SoftHsmTest, KeyLookupAndSignatures) {
    Login();
    GeneratePair(1024, "other");
    // The wanted pair is made between two others of the same size, so neither taking the first key
    // nor the last one finds it.
    Pair mine = GeneratePair(1024, "mine");
    GeneratePair(1024, "last");  // a lookup that does not stop at the match ends here
    auto ca = p11test::MakeEcKey();
    const std::string der = p11test::MakeCert(mine.key.get(), ca.get(), "signer");
    AddCertObject(der, "mine");

    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 1u);
    Cert& cert = *certs[0];
    // Must come before GetKeyPair, which is read below for the handles of the pair it found.
    ASSERT_EQ(cert.GetKey(), CKR_OK);
    // The handles come from two different sessions; the comparison relies on the module giving an
    // object the same handle in both.
    EXPECT_EQ(cert.GetKeyPair()->PrivateKeyHandle(), mine.priv);
    EXPECT_EQ(cert.GetKeyPair()->PublicKeyHandle(), mine.pub);

    // The length is given because of the zero byte inside: 15 characters, the zero and 8 more make
    // 24. Code that treated the message as a C string would sign the first 15 and fail the check.
    const std::string msg("message to sign\0and more", 24);
    const struct {
        int hashAlg;
        const EVP_MD* md;
    } table[] = {
        {0x210, EVP_md5()}, {0x220, EVP_sha1()}, {0x250, EVP_sha256()}, {0x260, EVP_sha1()}};
    // Each row pairs an algorithm number taken by Sign with the digest OpenSSL must use to verify
    // the result.
    for (const auto& row : table) {
        std::string sig;
        ASSERT_EQ(cert.Sign(msg, sig, row.hashAlg), CKR_OK) << std::hex << row.hashAlg;
        // An RSA signature is as long as the modulus: 1024 bits are 128 bytes.
        EXPECT_EQ(sig.size(), 128u);
        EXPECT_TRUE(p11test::VerifyRsa(der, msg, sig, row.md)) << std::hex << row.hashAlg;
        // The altered message must be rejected, otherwise the positive check above would prove
        // nothing.
        EXPECT_FALSE(p11test::VerifyRsa(der, msg + "x", sig, row.md));
    }
    // SoftHSM has no MD2: its refusal comes back unchanged.
    std::string sig = "unchanged";
    EXPECT_EQ(cert.Sign(msg, sig, 0x200), CKR_MECHANISM_INVALID);
    EXPECT_EQ(sig, "unchanged");

    // The delegate form signs with SHA-1.
    std::string delegated = Key(&dll, session.get(), mine.pub, mine.priv).Sign(msg);
    EXPECT_TRUE(p11test::VerifyRsa(der, msg, delegated, EVP_sha1()));
}

TEST_F(SoftHsmTest, EncryptionRoundTrips) {
    Login();
    Pair pair = GeneratePair(1024, "enc");
    auto ca = p11test::MakeEcKey();
    const std::string der = p11test::MakeCert(pair.key.get(), ca.get(), "encipherer");
    AddCertObject(der, "enc");
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 1u);
    Cert& cert = *certs[0];

    // Twelve bytes with a zero in the middle, so a round trip that stops at the zero loses the
    // second half.
    const std::string plain("secret\0bytes", 12);
    std::string cipher, back;
    ASSERT_EQ(cert.Encrypt(plain, cipher), CKR_OK);
    EXPECT_EQ(cipher.size(), 128u);
    ASSERT_EQ(cert.Decrypt(cipher, back), CKR_OK);
    EXPECT_EQ(back, plain);

    // Cipher text made by OpenSSL with the certificate's key.
    back.clear();
    // Encrypting outside the back end shows that Decrypt accepts standard input, which the round
    // trip above could not: two matching mistakes would cancel out there.
    ASSERT_EQ(cert.Decrypt(p11test::EncryptRsa(der, plain), back), CKR_OK);
    EXPECT_EQ(back, plain);

    // Too long for PKCS#1 v1.5 with this key: the module refuses, no output.
    std::string tooLong(128 - 10, 'x'), none;
    // PKCS#1 v1.5 padding takes at least 11 bytes, leaving 117 of the 128; the 118 bytes here are
    // one too many.
    EXPECT_NE(cert.Encrypt(tooLong, none), CKR_OK);
    EXPECT_TRUE(none.empty());
}

// There is no Login here. A refusal from the module leaves the request as it was, unlike the MD5
// case further down, where the caller's string is emptied.
TEST_F(SoftHsmTest, KeyGenerationWithoutLoginPassesTheModulesRefusal) {
    Csr csr("Nobody", "", "", "", "", "", "", Csr::HASH_SHA1);
    std::string request = "untouched";
    EXPECT_EQ(slot->GenCsr(csr, *session, request, 1024), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(request, "untouched");
}

// A 2048-bit pair, its request accepted by `openssl req -verify`, the
// certificate that `openssl x509 -req` issues for it installed next to it,
// and the installed certificate signing with that pair.
TEST_F(SoftHsmTest, RequestIssueAndInstall) {
    Login();
    const std::string dir = Dir();
    int status = 0;
    // The CA key is left unencrypted by -nodes, so neither this command nor the later signing one
    // stops for a passphrase.
    std::string out = RunCommand(
        std::string(OPENSSL_CLI) + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" +
            " -keyout " + dir + "/ca.key -out " + dir + "/ca.pem -subj /CN=Test-CA -days 2",
        &status);
    ASSERT_EQ(status, 0) << out;

    // The first field holds two UTF-8 characters of three bytes each, so the request is also
    // checked with a name outside ASCII.
    Csr csr("\xE6\x9D\x8E\xE5\x9B\x9B", "Org", "Unit", "CN", "li@example.com", "", "",
            Csr::HASH_SHA256);
    std::string request;
    ASSERT_EQ(slot->GenCsr(csr, *session, request, 2048), CKR_OK);
    p11test::writeFile(dir + "/req.der", request);
    out = RunCommand(
        std::string(OPENSSL_CLI) + " req -inform DER -in " + dir + "/req.der -noout -verify -text",
        &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("sha256WithRSAEncryption"), std::string::npos) << out;
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;

    // The new pair: one public key object with 32 capital letters as id and subject.
    std::vector<CK_OBJECT_HANDLE> publics = Objects(CKO_PUBLIC_KEY);
    // The token began empty, so exactly one object means that GenCsr made one pair and left
    // nothing else behind.
    ASSERT_EQ(publics.size(), 1u);
    const std::string id = Read(publics[0], CKA_ID), subject = Read(publics[0], CKA_SUBJECT);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << id;
    EXPECT_EQ(subject.size(), 32u);
    EXPECT_EQ(subject.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos)
        << subject;
    EXPECT_NE(id, subject);
    std::vector<CK_OBJECT_HANDLE> privates = Objects(CKO_PRIVATE_KEY);
    ASSERT_EQ(privates.size(), 1u);
    // The shared CKA_ID ties the private key to its public half.
    EXPECT_EQ(Read(privates[0], CKA_ID), id);

    out = RunCommand(std::string(OPENSSL_CLI) + " x509 -req -inform DER -in " + dir +
                         "/req.der -CA " + dir + "/ca.pem -CAkey " + dir +
                         "/ca.key -set_serial 77 -days 1 -outform DER -out " + dir + "/cert.der",
                     &status);
    ASSERT_EQ(status, 0) << out;
    const std::string issued = p11test::readFile(dir + "/cert.der");
    ASSERT_EQ(slot->InstallCert(*session, issued), CKR_OK);

    const std::string module = SOFTHSM2_MODULE;
    // A separate process reads the token from disk, which shows that the certificate was stored
    // there and not just kept in this module's memory.
    out = RunCommand(std::string(PKCS11_TOOL) + " --module " + module + " --token-label " + kLabel +
                         " --list-objects --type cert",
                     &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("A certificate object"), std::string::npos) << out;
    // The 32 letters of the id appear as 64 hexadecimal digits.
    EXPECT_NE(out.find("ID:         " + Hex(id)), std::string::npos) << out;

    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 1u);
    std::string certId, certSubject, value;
    ASSERT_EQ(certs[0]->GetAttribute(certId, certSubject, value), CKR_OK);
    EXPECT_EQ(value, issued);
    EXPECT_EQ(certId, id);
    EXPECT_EQ(certSubject, subject);  // the key's letters, not the certificate's name

    std::string sig;
    // Sign is called without GetKey before it, so the certificate has to find its pair by itself.
    ASSERT_EQ(certs[0]->Sign("payload", sig, 0x250), CKR_OK);
    EXPECT_TRUE(p11test::VerifyRsa(issued, "payload", sig, EVP_sha256()));

    // Another request makes another pair with a fresh identifier.
    std::string second;
    ASSERT_EQ(slot->GenCsr(csr, *session, second, 1024), CKR_OK);
    std::set<std::string> ids;
    // A set drops duplicates, so a repeated identifier would leave one entry instead of two.
    for (CK_OBJECT_HANDLE h : Objects(CKO_PUBLIC_KEY)) ids.insert(Read(h, CKA_ID));
    EXPECT_EQ(ids.size(), 2u);
}

// The token signs with SHA-1 while the request names MD5: nothing comes out,
// the call says so, and the new pair stays on the token.
TEST_F(SoftHsmTest, Md5RequestFailsAndKeepsThePair) {
    Login();
    Csr csr("Md5", "", "", "", "", "", "", Csr::HASH_MD5);
    std::string request = "stale";
    EXPECT_EQ(slot->GenCsr(csr, *session, request, 1024), CKR_FUNCTION_FAILED);
    // The old content must be gone, so a caller cannot take a stale string for a new request.
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(Objects(CKO_PUBLIC_KEY).size(), 1u);
    EXPECT_EQ(Objects(CKO_PRIVATE_KEY).size(), 1u);
}

TEST_F(SoftHsmTest, InstallationNeedsAMatchingRsaKey) {
    Login();
    Pair pair = GeneratePair(1024, "first");
    auto ca = p11test::MakeEcKey();
    const std::string der = p11test::MakeCert(pair.key.get(), ca.get(), "twice");

    auto sm2 = p11test::MakeSm2Key();
    auto stranger = p11test::MakeRsaKey(1024);
    // Three refusals with the same code: bytes that are no certificate, a certificate on an SM2
    // key, and an RSA certificate whose key is not on the token.
    EXPECT_EQ(slot->InstallCert(*session, "not a certificate"), CKR_FUNCTION_FAILED);
    EXPECT_EQ(slot->InstallCert(*session, p11test::MakeCert(sm2.get(), sm2.get(), "sm2")),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(slot->InstallCert(*session, p11test::MakeCert(stranger.get(), ca.get(), "stranger")),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(Objects(CKO_CERTIFICATE).empty());

    // A second public key object with the same key: the one found last wins.
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // Copying the modulus and exponent makes an object with the same public key but its own id and
    // subject, so the installed certificate shows which of the two was used.
    std::string n = Read(pair.pub, CKA_MODULUS), e = Read(pair.pub, CKA_PUBLIC_EXPONENT);
    std::string id2 = "second", subject2 = "copy";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_KEY_TYPE, &type, sizeof(type)},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_ID, &id2[0], id2.size()},
                        {CKA_SUBJECT, &subject2[0], subject2.size()},
                        {CKA_MODULUS, &n[0], n.size()},
                        {CKA_PUBLIC_EXPONENT, &e[0], e.size()}};
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(f->C_CreateObject(own, t, 7, &copy), CKR_OK);
    // Which object comes last is up to the module, so the expected one is looked up instead of
    // being taken to be copy.
    const CK_OBJECT_HANDLE lastFound = Objects(CKO_PUBLIC_KEY).back();

    ASSERT_EQ(slot->InstallCert(*session, der), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> certs = Objects(CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Read(certs[0], CKA_ID), Read(lastFound, CKA_ID));
    EXPECT_EQ(Read(certs[0], CKA_SUBJECT), Read(lastFound, CKA_SUBJECT));
    EXPECT_EQ(Read(certs[0], CKA_LABEL), "A certificate object");
    EXPECT_EQ(Read(certs[0], CKA_VALUE), der);
}

}  // namespace
