// Certificate requests built over a software key: the subject, the missing
// attributes element, the algorithm written for each digest and the cases
// that come out empty.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "TestSupport.h"
#include "codec/OsslPtr.h"
#include "pkcs11/Csr.h"
#include "pkcs11/CsrDelegate.h"

using sealgate::crypto::Csr;
using sealgate::crypto::CsrDelegate;
using sealgate::crypto::EvpPkeyPtr;

namespace {

using ReqPtr = OsslPtr<X509_REQ>;

// Signs like a token would: RSA PKCS#1 v1.5 over the given digest.
class SoftwareDelegate : public CsrDelegate {
public:
    explicit SoftwareDelegate(const EVP_MD* md) : m_md(md) {
        // SignSha256 relies on this sharing: the temporary delegate it builds signs with the same
        // key, so its signature still fits the public key that GetEvpKey hands out.
        static EVP_PKEY* shared = EVP_RSA_gen(1024);  // one key for the whole file
        m_key = shared;
    }
    EvpPkeyPtr GetEvpKey() override {
        if (!giveKey) return nullptr;
        // The returned pointer frees one reference when it goes away. Without the extra one the
        // first caller would release the key that the later delegates still use.
        EVP_PKEY_up_ref(m_key);
        return EvpPkeyPtr(m_key);
    }
    std::string Sign(const std::string& data) override {
        // Recorded before the giveSignature check, so a test can see what was to be signed even
        // when signing is refused.
        signedData = data;
        if (!giveSignature) return std::string();
        ScopedEvpMdCtx ctx;
        size_t len = 0;
        const auto* in = reinterpret_cast<const unsigned char*>(data.data());
        // The call with a null output only asks for the largest signature size; the second
        // EVP_DigestSign does the signing and the string is then cut to the real length.
        if (EVP_DigestSignInit(ctx.get(), nullptr, m_md, nullptr, m_key) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
            return std::string();
        std::string sig(len, '\0');
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, in, data.size());
        sig.resize(len);
        return sig;
    }
    std::string SignSha256(const std::string& data) override {
        // Signs through a second delegate so that SHA-256 is used whatever m_md is. The refusal
        // flag has to be passed in and the recorded data copied back, because the tests look at
        // this object and not at the temporary.
        SoftwareDelegate sha256(EVP_sha256());
        sha256.giveSignature = giveSignature;
        std::string sig = sha256.Sign(data);
        signedData = sha256.signedData;
        return sig;
    }
    // Cleared by a test to make GetEvpKey return null, as a key that cannot be read would.
    bool giveKey = true;
    bool giveSignature = true;
    std::string signedData;

private:
    const EVP_MD* m_md;
    // Borrowed from the static in the constructor; the delegate does not free it.
    EVP_PKEY* m_key;
};

ReqPtr ParseReq(const std::string& der) {
    // d2i_X509_REQ moves the pointer it is given past the bytes it read, so it gets a local copy.
    // Malformed input yields a null pointer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ReqPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

// The elements of the DER SEQUENCE at the start of |der|, as (tag, length).
std::vector<int> SequenceTags(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = 0;
    int tag = 0, cls = 0;
    std::vector<int> tags;
    // Bit 0x80 of the result marks an encoding error. Otherwise p now stands behind the header and
    // len is the content length, so p + len is the end of the sequence.
    if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80) return tags;
    const unsigned char* end = p + len;
    while (p < end) {
        const unsigned char* start = p;
        if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) break;
        // The raw octet is kept because it includes the class and constructed bits: a SEQUENCE
        // reads 0x30 here, while the decoded tag number would be 16.
        tags.push_back(*start);
        // Skips the content without looking inside, so nested elements are not reported.
        p += len;
    }
    return tags;
}

TEST(CsrTest, SignatureAlgorithmForEachDigest) {
    // hash is what the Csr is told, signerDigest is what the delegate's Sign really uses, and
    // writtenNid is the algorithm expected in the request. HASH_NULL and HASH_SM3 are both
    // expected to be written as SHA-1 with RSA.
    const struct {
        Csr::hash_algo_t hash;
        const EVP_MD* signerDigest;
        int writtenNid;  // NID_undef: the request comes out empty
    } table[] = {
        {Csr::HASH_SHA1, EVP_sha1(), NID_sha1WithRSAEncryption},
        {Csr::HASH_SHA256, EVP_sha1(), NID_sha256WithRSAEncryption},  // signed through SignSha256
        {Csr::HASH_NULL, EVP_sha1(), NID_sha1WithRSAEncryption},
        {Csr::HASH_SM3, EVP_sha1(), NID_sha1WithRSAEncryption},
        {Csr::HASH_MD5, EVP_sha1(), NID_undef},  // names MD5, signed with SHA-1
        {Csr::HASH_MD5, EVP_md5(), NID_md5WithRSAEncryption},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message()
                     << "hash " << row.hash << " signer " << EVP_MD_get0_name(row.signerDigest));
        SoftwareDelegate delegate(row.signerDigest);
        Csr csr("Alice", "", "", "", "", "", "", row.hash);
        csr.SetDelegate(&delegate);
        std::string der = csr.GenCsr();
        if (row.writtenNid == NID_undef) {
            // The request would name MD5 over a SHA-1 signature that nobody could verify, so an
            // empty result is expected instead.
            EXPECT_TRUE(der.empty());
            continue;
        }
        ReqPtr req = ParseReq(der);
        ASSERT_TRUE(req);
        EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), row.writtenNid);
        // Version 0 is how PKCS#10 encodes version 1.
        EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
        // Verification takes the digest from the algorithm written in the request. The HASH_SHA256
        // row has a SHA-1 signer, so it passes here only if the signature came from SignSha256 and
        // not from Sign.
        EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);
        // What was signed is exactly the encoded request info.
        unsigned char* tbs = nullptr;
        // Encodes the request info afresh. Because tbs is null, OpenSSL allocates the buffer,
        // which is why it is freed below.
        int len = i2d_re_X509_REQ_tbs(req.get(), &tbs);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(tbs), len), delegate.signedData);
        OPENSSL_free(tbs);
    }
}

TEST(CsrTest, SubjectOrderTypesAndNoAttributes) {
    SoftwareDelegate delegate(EVP_sha1());
    const std::string cn = "\xE5\xBC\xA0\xE4\xB8\x89";  // two Chinese characters, UTF-8
    // The arguments are common name, organization, unit, country, email, state and locality. That
    // differs from the order in the request checked below: the country is the fourth argument but
    // the second entry.
    Csr csr(cn, "Org", "Unit", "CN", "a@example.com", "Beijing", "Haidian", Csr::HASH_SHA1);
    csr.SetDelegate(&delegate);
    std::string der = csr.GenCsr();
    ReqPtr req = ParseReq(der);
    ASSERT_TRUE(req);

    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    const int order[] = {NID_commonName,         NID_countryName,
                         NID_organizationName,   NID_organizationalUnitName,
                         NID_pkcs9_emailAddress, NID_stateOrProvinceName,
                         NID_localityName};
    const std::string values[] = {cn, "CN", "Org", "Unit", "a@example.com", "Beijing", "Haidian"};
    ASSERT_EQ(X509_NAME_entry_count(name), 7);
    for (int i = 0; i < 7; ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), order[i]);
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
        // Country and email are expected as UTF8String too, although PrintableString and IA5String
        // are the usual types for them.
        EXPECT_EQ(ASN1_STRING_type(data), V_ASN1_UTF8STRING) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                              ASN1_STRING_length(data)),
                  values[i]);
        // This is the index of the RDN that holds the entry. It equals i only when no two entries
        // share an RDN.
        EXPECT_EQ(X509_NAME_ENTRY_set(e), i);  // one RDN each
    }

    // CertificationRequestInfo: INTEGER, Name, SubjectPublicKeyInfo and nothing more.
    EXPECT_EQ(SequenceTags(delegate.signedData), (std::vector<int>{0x02, 0x30, 0x30}));
}

TEST(CsrTest, OnlyNonEmptyFieldsAndEmptySubject) {
    SoftwareDelegate delegate(EVP_sha1());
    Csr some("", "", "Unit", "", "", "", "Town", Csr::HASH_SHA1);
    some.SetDelegate(&delegate);
    ReqPtr req = ParseReq(some.GenCsr());
    ASSERT_TRUE(req);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // Two of the seven arguments are set, so there are two entries, and the unit still comes
    // before the locality.
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))),
              NID_organizationalUnitName);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 1))),
              NID_localityName);

    Csr none("", "", "", "", "", "", "", Csr::HASH_SHA1);
    none.SetDelegate(&delegate);
    ReqPtr empty = ParseReq(none.GenCsr());
    ASSERT_TRUE(empty);
    // A request without any subject field is still built and signed; the name is simply an empty
    // sequence.
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(empty.get())), 0);
    EXPECT_EQ(X509_REQ_verify(empty.get(), X509_REQ_get0_pubkey(empty.get())), 1);
}

TEST(CsrTest, NothingComesOutWithoutKeyOrSignature) {
    Csr csr("Alice", "", "", "", "", "", "", Csr::HASH_SHA1);
    // One Csr serves all three cases, so each SetDelegate below has to replace the delegate before
    // it.
    EXPECT_EQ(csr.GenCsr(), "");  // no delegate

    SoftwareDelegate noKey(EVP_sha1());
    noKey.giveKey = false;
    csr.SetDelegate(&noKey);
    EXPECT_EQ(csr.GenCsr(), "");

    SoftwareDelegate noSignature(EVP_sha1());
    noSignature.giveSignature = false;
    csr.SetDelegate(&noSignature);
    EXPECT_EQ(csr.GenCsr(), "");
}

}  // namespace
