// The PKCS#11 binding against a mock module: slot lists, certificate
// enumeration, the SM2 key lookup and mechanism, buffer limits and missing
// function pointers. The mock is a real shared library loaded by path.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "mock/MockModule.h"
#include "pkcs11/Cert.h"
#include "pkcs11/Csr.h"
#include "pkcs11/Key.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"

using namespace sealgate::crypto;
using namespace sealgate::crypto::pkcs11;

namespace {

// Each test starts from a reset mock with one slot, number 1, that holds a token. A test usually
// adds its objects, calls Open, and then works on slot and session, while the mock_ functions
// change or inspect the module behind them.
class MockModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The module's state outlives a test, so objects and failures set by an earlier test would
        // still be there without this.
        mock_reset();
        mock_add_slot(1, 1);
    }

    // Loads the module and opens a session on its first slot.
    void Open() {
        // The ASSERT_ macros work only in functions that return nothing, so Open leaves its
        // results in slot and session.
        ASSERT_TRUE(dll.Load(MOCK_MODULE)) << dll.LoadError();
        ASSERT_EQ(dll.Initialize(), CKR_OK);
        std::vector<std::unique_ptr<Slot>> slots;
        ASSERT_EQ(dll.GetSlotList(slots), CKR_OK);
        ASSERT_FALSE(slots.empty());
        slot = std::move(slots.front());
        ASSERT_EQ(slot->OpenSession(session), CKR_OK);
    }

    std::vector<std::unique_ptr<Cert>> ListCerts() {
        std::vector<std::unique_ptr<Cert>> certs;
        // EXPECT_ and not ASSERT_, because this function returns a value.
        EXPECT_EQ(session->GetAllCert(certs), CKR_OK);
        return certs;
    }

    static CK_OBJECT_HANDLE AddCert(const std::string& der) {
        return mock_add_object(CKO_CERTIFICATE, nullptr, 0, nullptr, 0, der.data(), der.size());
    }
    static CK_OBJECT_HANDLE AddKey(CK_OBJECT_CLASS cls, size_t modulusLen) {
        // The bytes are filler; the tests that use this helper depend on the length alone.
        std::string modulus(modulusLen, '\x04');
        return mock_add_object(cls, modulus.data(), modulus.size(), nullptr, 0, nullptr, 0);
    }
    // An RSA certificate with matching private and public key objects.
    static std::string AddRsaPair() {
        auto key = p11test::MakeRsaKey(1024);
        std::string n = p11test::BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
        std::string e = p11test::BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
        // On an empty mock the private key becomes object 100, the public key 101 and the
        // certificate 102. Several tests check the first two numbers, so keep this order.
        mock_add_object(CKO_PRIVATE_KEY, n.data(), n.size(), e.data(), e.size(), nullptr, 0);
        mock_add_object(CKO_PUBLIC_KEY, n.data(), n.size(), e.data(), e.size(), nullptr, 0);
        std::string der = p11test::MakeCert(key.get(), key.get(), "rsa");
        AddCert(der);
        return der;
    }
    static std::string Sm2CertDer() {
        // A new key each time, so two calls give two different certificates.
        auto key = p11test::MakeSm2Key();
        return p11test::MakeCert(key.get(), key.get(), "sm2");
    }

    // Declared first and so destroyed last, after the slot and the session that were opened
    // through it.
    Pkcs11Dll dll;
    std::unique_ptr<Slot> slot;
    std::shared_ptr<Session> session;
};

TEST_F(MockModuleTest, LoadFailuresNameTheLibrary) {
    Pkcs11Dll missing;
    EXPECT_FALSE(missing.Load("/nonexistent/libnothing.so"));
    EXPECT_NE(missing.LoadError().find("/nonexistent/libnothing.so"), std::string::npos);
    // After a failed load there is no function list, and calls through the object answer an error
    // code.
    EXPECT_EQ(missing.Functions(), nullptr);
    EXPECT_EQ(missing.Initialize(), CKR_FUNCTION_FAILED);

    Pkcs11Dll noSymbol;
    EXPECT_FALSE(noSymbol.Load(NOSYMBOL_MODULE));
    // This library does load, so the message has to name the missing symbol and not the path.
    EXPECT_NE(noSymbol.LoadError().find("C_GetFunctionList"), std::string::npos)
        << noSymbol.LoadError();

    // Has to be set before Load, since that is where the module is asked for its function list.
    // The test can reach in like this because both use the same instance of the module.
    mock_set_get_function_list_rv(CKR_HOST_MEMORY);
    Pkcs11Dll refused;
    EXPECT_FALSE(refused.Load(MOCK_MODULE));
    EXPECT_FALSE(refused.IsLoaded());
}

TEST_F(MockModuleTest, SlotListHoldsOnlySlotsWithTokensInModuleOrder) {
    // Removes slot 1 from SetUp, so the four slots below are the only ones.
    mock_reset();
    mock_add_slot(9, 1);
    mock_add_slot(2, 0);
    mock_add_slot(5, 1);
    mock_add_slot(3, 1);
    ASSERT_TRUE(dll.Load(MOCK_MODULE));
    std::vector<std::unique_ptr<Slot>> slots;
    ASSERT_EQ(dll.GetSlotList(slots), CKR_OK);
    // Slot 2 has no token and is left out. The others stay as 9, 5, 3, which also shows that they
    // are not sorted.
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0]->GetSlotID(), 9u);
    EXPECT_EQ(slots[1]->GetSlotID(), 5u);
    EXPECT_EQ(slots[2]->GetSlotID(), 3u);

    CK_SLOT_INFO info{};
    ASSERT_EQ(slots[0]->GetSlotInfo(info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);

    // A slot without a module answers all bits set.
    Slot orphan(9, nullptr);
    EXPECT_EQ(orphan.GetSlotInfo(info), static_cast<CK_RV>(-1));
}

TEST_F(MockModuleTest, NoTokenGivesEmptySlotListAndFailuresPassThrough) {
    mock_reset();
    mock_add_slot(4, 0);
    ASSERT_TRUE(dll.Load(MOCK_MODULE));
    std::vector<std::unique_ptr<Slot>> slots;
    EXPECT_EQ(dll.GetSlotList(slots), CKR_OK);
    EXPECT_TRUE(slots.empty());

    // A slot with a token is added first, so the empty list below can come only from the failure.
    mock_add_slot(6, 1);
    mock_fail("C_GetSlotList", CKR_DEVICE_ERROR);
    EXPECT_EQ(dll.GetSlotList(slots), CKR_DEVICE_ERROR);
    EXPECT_TRUE(slots.empty());
}

TEST_F(MockModuleTest, CertificateEnumeration) {
    Open();
    EXPECT_TRUE(ListCerts().empty());

    std::string a = Sm2CertDer(), b = Sm2CertDer();
    AddKey(CKO_PRIVATE_KEY, 65);  // other objects are not listed
    // Added in the order b, a, and expected back in that order.
    AddCert(b);
    AddCert(a);
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0]->toDer(), b);
    EXPECT_EQ(certs[1]->toDer(), a);
    EXPECT_EQ(certs[0]->GetSession(), session);

    // A failing C_FindObjects ends the list; C_FindObjectsFinal's code is the result.
    mock_fail("C_FindObjects", CKR_DEVICE_REMOVED);
    std::vector<std::unique_ptr<Cert>> partial;
    EXPECT_EQ(session->GetAllCert(partial), CKR_OK);
    // The mock lets the first C_FindObjects call through and fails from the second on. One
    // certificate out of two therefore also shows that the session asks for one object per call.
    EXPECT_EQ(partial.size(), 1u);

    mock_fail("C_FindObjectsInit", CKR_SESSION_HANDLE_INVALID);
    std::vector<std::unique_ptr<Cert>> none;
    EXPECT_EQ(session->GetAllCert(none), CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(none.empty());

    // A session not held by a shared_ptr cannot hand out certificates.
    Session loose(1, &dll);
    EXPECT_EQ(loose.GetAllCert(none), CKR_FUNCTION_FAILED);
}

TEST_F(MockModuleTest, CertificateKindAndUnreadableValue) {
    Open();
    AddCert(Sm2CertDer());
    AddCert("not a certificate");
    auto ec = p11test::MakeEcKey();
    AddCert(p11test::MakeCert(ec.get(), ec.get(), "p256"));
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_TRUE(certs[0]->bisgm());
    // A value that is not a certificate is still listed; it just does not count as SM2.
    EXPECT_FALSE(certs[1]->bisgm());
    EXPECT_FALSE(certs[2]->bisgm());  // EC, but not on the SM2 curve

    // The mock hands out handles from 100 upwards, so 999 belongs to no object here. GetAttribute
    // reports the code and leaves the value as it was, while toDer and bisgm turn the failure into
    // an empty string and false.
    Cert gone(999, session, &dll);
    std::string id = "keep", subject = "keep", value = "keep";
    EXPECT_EQ(gone.GetAttribute(id, subject, value), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(value, "keep");
    EXPECT_EQ(gone.toDer(), "");
    EXPECT_FALSE(gone.bisgm());
}

// Which private key an SM2 certificate gets: the first one whose CKA_MODULUS
// is exactly 65 bytes, else the last examined; the public key is the first.
TEST_F(MockModuleTest, Sm2KeyLookupAndMechanism) {
    struct Case {
        std::vector<size_t> privateModulusLengths;
        size_t expectedIndex;
    } cases[] = {
        {{64, 65, 66}, 1},
        {{66, 64, 65, 65}, 2},
        {{64, 66}, 1},  // none fits: the last one examined
    };
    // Two public keys come first as 100 and 101, so private keys start at 102. Lengths {64, 65,
    // 66} are objects 102, 103 and 104, and 103 is expected. With {66, 64, 65, 65} it is 104, the
    // earlier of the two that fit. With {64, 66} it is 103, the last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedIndex);
        mock_reset();
        mock_add_slot(1, 1);
        std::vector<CK_OBJECT_HANDLE> priv;
        // The first public key has 64 bytes and the second 65, so a lookup that applied the
        // private key's length rule to public keys would pick the wrong one.
        CK_OBJECT_HANDLE firstPublic = AddKey(CKO_PUBLIC_KEY, 64);
        AddKey(CKO_PUBLIC_KEY, 65);
        for (size_t len : c.privateModulusLengths) priv.push_back(AddKey(CKO_PRIVATE_KEY, len));
        AddCert(Sm2CertDer());
        // Opened anew in each round, because the reset has replaced the module's slots and
        // objects.
        Open();
        auto certs = ListCerts();
        ASSERT_EQ(certs.size(), 1u);

        // The length is given because the text contains a zero byte: 11 characters, the zero and 9
        // more make 21. A plain C string would stop after 11 and hide a truncation.
        const std::string msg("sm2 message\0with zero", 21);
        std::string sig;
        ASSERT_EQ(certs[0]->Sign(msg, sig, 0), CKR_OK);
        ASSERT_NE(certs[0]->GetKeyPair(), nullptr);
        EXPECT_EQ(certs[0]->GetKeyPair()->PrivateKeyHandle(), priv[c.expectedIndex]);
        EXPECT_EQ(certs[0]->GetKeyPair()->PublicKeyHandle(), firstPublic);
        // The digest number passed to Sign was 0; the mechanism is set by the kind of certificate.
        EXPECT_EQ(mock_calls()->signMechanism, Key::kSm2Sm3Mechanism);
        EXPECT_EQ(mock_calls()->signKey, priv[c.expectedIndex]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mock_calls()->signData),
                              mock_calls()->signDataLen),
                  msg);
        EXPECT_EQ(sig, std::string(64, '\x5a'));

        // The second signature reuses the pair: no new search.
        int searches = mock_calls()->findInits;
        ASSERT_EQ(certs[0]->Sign(msg, sig, 0), CKR_OK);
        EXPECT_EQ(mock_calls()->findInits, searches);
        // Two signatures made two C_Sign calls. The mock counts length queries as well, so none
        // was made.
        EXPECT_EQ(mock_calls()->signCalls, 2);
    }
}

TEST_F(MockModuleTest, Sm2CertificateRefusesEncryptionWithoutCallingTheToken) {
    AddKey(CKO_PRIVATE_KEY, 65);
    AddKey(CKO_PUBLIC_KEY, 65);
    AddCert(Sm2CertDer());
    Open();
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 1u);
    std::string out;
    EXPECT_EQ(certs[0]->Encrypt("plain", out), CKR_FUNCTION_FAILED);
    EXPECT_EQ(certs[0]->Decrypt("cipher", out), CKR_FUNCTION_FAILED);
    EXPECT_EQ(mock_calls()->encryptCalls, 0);
    EXPECT_EQ(mock_calls()->decryptCalls, 0);
    // The keys are on the token, yet no search for them was started: the refusal comes before the
    // key lookup.
    EXPECT_EQ(mock_calls()->findInits, 1);  // only the enumeration searched
    EXPECT_TRUE(out.empty());
}

TEST_F(MockModuleTest, RsaMechanismsFromDigestNumbers) {
    AddRsaPair();
    Open();
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 1u);
    const struct {
        int hashAlg;
        CK_MECHANISM_TYPE mechanism;
    } table[] = {
        {0x200, CKM_MD2_RSA_PKCS},    {0x210, CKM_MD5_RSA_PKCS},  {0x220, CKM_SHA1_RSA_PKCS},
        {0x250, CKM_SHA256_RSA_PKCS}, {0x260, CKM_SHA1_RSA_PKCS}, {-1, CKM_SHA1_RSA_PKCS},
    };
    // The same certificate and key serve all rows, so only the digest number can change the
    // mechanism. The numbers 0x260 and -1 are expected to fall back to SHA-1.
    for (const auto& row : table) {
        std::string sig;
        ASSERT_EQ(certs[0]->Sign("m", sig, row.hashAlg), CKR_OK);
        EXPECT_EQ(mock_calls()->signMechanism, row.mechanism) << std::hex << row.hashAlg;
    }
    // The matching pair (objects 100 and 101) was found, not the last examined.
    EXPECT_EQ(certs[0]->GetKeyPair()->PrivateKeyHandle(), 100u);
    EXPECT_EQ(certs[0]->GetKeyPair()->PublicKeyHandle(), 101u);

    mock_fail("C_SignInit", CKR_KEY_FUNCTION_NOT_PERMITTED);
    std::string sig = "unchanged";
    EXPECT_EQ(certs[0]->Sign("m", sig, 0x220), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // A failed signature must leave the caller's string alone and not clear it.
    EXPECT_EQ(sig, "unchanged");
}

// Output that does not fit the fixed buffers (4096, 4096, 2048 bytes) is
// refused by the module and none of it is kept.
TEST_F(MockModuleTest, BufferLimits) {
    AddRsaPair();
    Open();
    auto certs = ListCerts();
    ASSERT_EQ(certs.size(), 1u);
    Cert& cert = *certs[0];

    // Exactly the size of each buffer, the largest output that still fits.
    mock_set_output_lengths(4096, 4096, 2048);
    std::string sig, cipher, plain;
    EXPECT_EQ(cert.Sign("m", sig, 0x220), CKR_OK);
    EXPECT_EQ(cert.Encrypt("p", cipher), CKR_OK);
    EXPECT_EQ(cert.Decrypt("c", plain), CKR_OK);
    EXPECT_EQ(sig.size(), 4096u);
    EXPECT_EQ(cipher.size(), 4096u);
    EXPECT_EQ(plain.size(), 2048u);
    // Encryption goes to the public key, 101, and decryption to the private key, 100.
    EXPECT_EQ(mock_calls()->encryptKey, 101u);
    EXPECT_EQ(mock_calls()->decryptKey, 100u);

    // One byte more than each buffer holds.
    mock_set_output_lengths(4097, 4097, 2049);
    sig.clear(), cipher.clear(), plain.clear();
    EXPECT_EQ(cert.Sign("m", sig, 0x220), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cert.Encrypt("p", cipher), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cert.Decrypt("c", plain), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(sig.empty());
    EXPECT_TRUE(cipher.empty());
    EXPECT_TRUE(plain.empty());

    // The refused operations were ended: the session serves the next ones,
    // after lengths the module asked for and after absurd ones alike.
    for (CK_ULONG absurd : {CK_ULONG(4097), ~CK_ULONG(0)}) {
        mock_set_output_lengths(absurd, absurd, absurd);
        EXPECT_EQ(cert.Sign("m", sig, 0x220), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(cert.Encrypt("p", cipher), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(cert.Decrypt("c", plain), CKR_BUFFER_TOO_SMALL);
        // Back to lengths that fit. If a refused operation were still active, the mock would
        // answer the next Init with CKR_OPERATION_ACTIVE and these calls would fail.
        mock_set_output_lengths(64, 128, 16);
        EXPECT_EQ(cert.Sign("m", sig, 0x220), CKR_OK) << absurd;
        EXPECT_EQ(cert.Encrypt("p", cipher), CKR_OK) << absurd;
        EXPECT_EQ(cert.Decrypt("c", plain), CKR_OK) << absurd;
        EXPECT_EQ(sig.size(), 64u);
    }
}

TEST_F(MockModuleTest, MissingFunctionPointers) {
    AddRsaPair();
    Open();
    // The public handle comes before the private one: AddRsaPair made 100 the private key and 101
    // the public key.
    Key key(&dll, session.get(), 101, 100);
    std::string out;
    const struct {
        const char* dropped;
        int op;  // 0 sign, 1 encrypt, 2 decrypt
    } table[] = {
        {"C_SignInit", 0}, {"C_Sign", 0},        {"C_EncryptInit", 1},
        {"C_Encrypt", 1},  {"C_DecryptInit", 2}, {"C_Decrypt", 2},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.dropped);
        // Restores the full list, so exactly one entry is missing per round. The objects are
        // forgotten too, which does no harm because the mock's operations do not look handles up.
        mock_reset();
        mock_drop_function(row.dropped);
        CK_RV rv = row.op == 0   ? key.Sign("m", out, 0x220)
                   : row.op == 1 ? key.Encrypt("p", out)
                                 : key.Decrypt("c", out);
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
        // Holds for the Init rows and for the others: when C_Sign is missing, for instance,
        // C_SignInit is still there but no operation may run.
        EXPECT_EQ(mock_calls()->signCalls + mock_calls()->encryptCalls + mock_calls()->decryptCalls,
                  0);
    }
    EXPECT_TRUE(out.empty());
    mock_drop_function("C_Sign");
    EXPECT_EQ(key.Sign("data"), "");  // the delegate form reports failure as empty

    // Key generation reports CKR_GENERAL_ERROR, and so does the request.
    mock_drop_function("C_GenerateKeyPair");
    Key fresh(&dll, session.get(), 0, 0);
    EXPECT_EQ(fresh.GenKeyPair(2048), CKR_GENERAL_ERROR);
    Csr csr("cn", "", "", "", "", "", "", Csr::HASH_SHA1);
    std::string request = "untouched";
    // The starting text shows that a failed request leaves the output string alone.
    EXPECT_EQ(slot->GenCsr(csr, *session, request, 2048), CKR_GENERAL_ERROR);
    EXPECT_EQ(request, "untouched");

    // A key with no module at all.
    Key orphan(nullptr, nullptr, 1, 2);
    // Every member function has to cope with null pointers for both the module and the session.
    EXPECT_EQ(orphan.Sign("m", out, 0x220), CKR_FUNCTION_FAILED);
    EXPECT_EQ(orphan.GenKeyPair(1024), CKR_GENERAL_ERROR);
    EXPECT_EQ(orphan.GetEvpKey(), nullptr);
}

TEST_F(MockModuleTest, KeyGenerationFailurePassesThrough) {
    Open();
    mock_fail("C_GenerateKeyPair", CKR_TEMPLATE_INCONSISTENT);
    Csr csr("cn", "", "", "", "", "", "", Csr::HASH_SHA1);
    std::string request = "untouched";
    // Here the function exists and fails, so its own code comes through; with the entry missing
    // the result is CKR_GENERAL_ERROR.
    EXPECT_EQ(slot->GenCsr(csr, *session, request, 2048), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(request, "untouched");
}

TEST_F(MockModuleTest, PrivateModulusLengthMarksSm2Keys) {
    Open();
    const struct {
        size_t length;
        const char* expected;
    } table[] = {{64, ""}, {65, "64"}, {66, ""}, {0, ""}};
    // Only a modulus of exactly 65 bytes gives "64"; one byte less, one byte more and an empty
    // value all give an empty string.
    for (const auto& row : table) {
        CK_OBJECT_HANDLE h = AddKey(CKO_PRIVATE_KEY, row.length);
        Key key(&dll, session.get(), 0, h);
        EXPECT_EQ(key.GetPubKeyFromePrivFT(), row.expected) << row.length;
    }
    // No CKA_MODULUS at all.
    CK_OBJECT_HANDLE bare = mock_add_object(CKO_PRIVATE_KEY, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(Key(&dll, session.get(), 0, bare).GetPubKeyFromePrivFT(), "");
    // The same object is now used as the public key. It has neither modulus nor exponent, so no
    // key can be built from it.
    EXPECT_EQ(Key(&dll, session.get(), bare, 0).GetEvpKeyFT(), nullptr);
}

}  // namespace
