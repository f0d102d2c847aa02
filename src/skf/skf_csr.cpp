// CSKFProvider: key pairs in a container and PKCS#10 requests signed on the
// token.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "codec/HexCode.h"
#include "codec/OsslPtr.h"
#include "skf/CSKFProvider.h"
#include "skf/skf_internal.h"
#include "sm/sm_oid.h"

namespace {

// DER length octets.
std::string derLength(size_t n) {
    // Below 128 the length is its own single octet. Longer ones get a count octet with the top bit
    // set, then the big-endian length: 200 gives 81 C8 and 300 gives 82 01 2C.
    std::string out;
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
        return out;
    }
    std::string bytes;
    while (n > 0) {
        // Inserting at the front puts the low byte, which is taken first, at the end.
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    out.push_back(static_cast<char>(0x80 | bytes.size()));
    return out + bytes;
}

// Nested elements are built from the inside out, because the length written here needs the
// finished content.
std::string derTlv(unsigned char tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + content;
}

// Called with a null buffer pointer, an i2d function allocates the output itself; hold frees it on
// both returns. An empty string stands for a failed encoding, which callers test with empty().
template <typename T, typename F>
std::string derOf(const T* obj, F encode) {
    unsigned char* buf = nullptr;
    const int n = encode(obj, &buf);
    OsslPtr<unsigned char> hold(buf);
    if (n <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Ties the algorithm named in the request to the digest function used for it, so the two are
// chosen in one place.
struct SigAlg {
    const char* oid;  // null: the SM2-with-SM3 object of the SM table
    const EVP_MD* (*md)();
};

// Signature algorithm of the request by the digest asked for.
SigAlg sigAlgFor(hash_algo_t hash) {
    switch (hash) {
        case HASH_SM3: return {nullptr, &EVP_sm3};
        case HASH_MD5: return {"1.2.840.113549.1.1.4", &EVP_md5};
        case HASH_SHA1: return {"1.2.840.113549.1.1.5", &EVP_sha1};
        // Any other value falls back to SHA-256 with RSA. digestInfo has the same default, so
        // prefix, digest and OID stay in step.
        default: return {"1.2.840.113549.1.1.11", &EVP_sha256};
    }
}

// AlgorithmIdentifier with an ASN.1 NULL parameter, SM2 included.
std::string algorithmIdentifier(const char* oid) {
    OsslPtr<ASN1_OBJECT> obj;
    if (oid != nullptr) {
        obj.reset(OBJ_txt2obj(oid, 1));
    } else {
        // The SM2 object is looked up in a separate table, after this initialising call. It is
        // duplicated because obj releases what it holds, while the table keeps its own entry.
        initsm2internalnid();
        const ASN1_OBJECT* sm2sm3 = SM2_OBJ_nid2obj(SM_OID_SM2SM3SIGN);
        if (sm2sm3 != nullptr) obj.reset(OBJ_dup(sm2sm3));
    }
    if (!obj) return std::string();
    const std::string der = derOf(
        obj.get(), [](const ASN1_OBJECT* o, unsigned char** p) { return i2d_ASN1_OBJECT(o, p); });
    if (der.empty()) return std::string();
    // The two bytes 05 00 are the NULL parameter; the explicit length 2 keeps the zero byte in the
    // string. For SHA-256 with RSA the OID takes 11 bytes, so the sequence starts 30 0D.
    return derTlv(0x30, der + std::string("\x05\x00", 2));
}

// CertificationRequestInfo: version 0, subject, public key, and no [0]
// attributes element at all.
std::string requestBody(const csr_t& csr, EVP_PKEY* key) {
    OsslPtr<X509_NAME> name(X509_NAME_new());
    if (!name) return std::string();
    const struct {
        const char* field;
        const std::string& value;
    } entries[] = {{"CN", csr.CN},          {"C", csr.C},   {"O", csr.O}, {"OU", csr.OU},
                   {"emailAddress", csr.E}, {"ST", csr.ST}, {"L", csr.L}};
    // The order of this table is the order of the names in the subject. Empty fields are left out,
    // and one value the library rejects, such as a country code that is not two characters long,
    // makes the whole body fail.
    for (const auto& e : entries) {
        if (e.value.empty()) continue;
        if (X509_NAME_add_entry_by_txt(name.get(), e.field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(e.value.data()),
                                       static_cast<int>(e.value.size()), -1, 0) != 1)
            return std::string();
    }
    const std::string subject = derOf(
        name.get(), [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
    const std::string spki =
        derOf(key, [](const EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
    if (subject.empty() || spki.empty()) return std::string();
    // 02 01 00 is the INTEGER 0 of the version. These exact bytes are signed and later embedded in
    // the request, so they must not be encoded a second time in another way.
    return derTlv(0x30, std::string("\x02\x01\x00", 3) + subject + spki);
}

// DigestInfo prefixes (PKCS #1) of the digests a request can name.
std::string digestInfo(hash_algo_t hash, const std::string& body) {
    static const unsigned char kMd5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const unsigned char kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                          0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const unsigned char kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};
    // Each prefix ends in 04 and the digest length: 16 for MD5, 20 for SHA-1, 32 for SHA-256. The
    // outer length counts the digest too; for SHA-256 it is 0x31 = 49, that is 15 for the
    // algorithm and 34 for the octet string.
    std::string prefix;
    switch (hash) {
        case HASH_MD5: prefix.assign(reinterpret_cast<const char*>(kMd5), sizeof kMd5); break;
        case HASH_SHA1: prefix.assign(reinterpret_cast<const char*>(kSha1), sizeof kSha1); break;
        default: prefix.assign(reinterpret_cast<const char*>(kSha256), sizeof kSha256); break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    // GenCSR sends SM3 requests to signRequestSm2 instead, so the digest computed here goes with
    // one of the three prefixes.
    if (EVP_Digest(body.data(), body.size(), md, &mdLen, sigAlgFor(hash).md(), nullptr) != 1)
        return std::string();
    return prefix + std::string(reinterpret_cast<const char*>(md), mdLen);
}

}  // namespace

// Once the token has refused the maker PIN it is not presented again: every
// refusal costs the user a PIN try.
void CSKFProvider::SetMakerPin(const std::string& pin) {
    // Setting the same PIN again keeps the refused mark; only a different PIN clears it and allows
    // another attempt.
    if (pin == m_makerPin) return;
    // The old PIN is wiped before the assignment, which may reuse or release its buffer.
    if (!m_makerPin.empty()) OPENSSL_cleanse(&m_makerPin[0], m_makerPin.size());
    m_makerPin = pin;
    m_makerPinRefused = false;
}

bool GenRand16(unsigned char buf[16]) { return RAND_bytes(buf, 16) == 1; }

// Opens or creates the container, gets its signing public key, has the token sign the body, and
// checks the result before handing it out. signedEncodedCertReq is written only on success, but a
// later failure does not take back a new container, a new key pair or the switch of m_hContainer.
ULONG CSKFProvider::GenCSR(const csr_t* csr_info, std::string& signedEncodedCertReq, bool bCreate,
                           std::string strContainerName) {
    if (csr_info == nullptr) return SAR_FAIL;
    // This one flag picks the key type, the signing route and the check: SM3 means an SM2 key,
    // every other digest an RSA key.
    const bool sm2 = csr_info->hash == HASH_SM3;

    // 1. Container name: a fresh random one when none is given.
    if (strContainerName.empty()) {
        unsigned char rnd[16];
        if (!GenRand16(rnd)) return SAR_FAIL;
        // Sixteen random bytes make 32 hex characters, just the limit applied below.
        strContainerName = HexCode::encode(std::string(reinterpret_cast<char*>(rnd), 16), true);
    }
    // Two names that agree in their first 32 bytes therefore lead to the same container.
    if (strContainerName.size() > 32) strContainerName.resize(32);

    // 2. Token-maker PIN, when one is set and no token has refused it.
    if (m_hApp != nullptr && SKF_VerifyPIN != nullptr && !m_makerPin.empty() &&
        !m_makerPinRefused) {
        ULONG retry = 0;
        // Any result other than SAR_OK sets the mark, and the request goes on regardless. The
        // retry count is not reported to the caller.
        if (SKF_VerifyPIN(m_hApp, USER_TYPE, const_cast<LPSTR>(m_makerPin.c_str()), &retry) !=
            SAR_OK)
            m_makerPinRefused = true;
    }

    // 3. Open the container, or create it.
    if (m_hApp == nullptr || SKF_OpenContainer == nullptr) return SAR_FAIL;
    HCONTAINER hContainer = nullptr;
    // Points into strContainerName, which must not change until the open and create calls are
    // done.
    LPSTR name = const_cast<LPSTR>(strContainerName.c_str());
    ULONG rv = SKF_OpenContainer(m_hApp, name, &hContainer);
    // With bCreate set, any failure to open leads to an attempt to create, not just a missing
    // container.
    if (rv != SAR_OK && bCreate) {
        if (SKF_CreateContainer == nullptr) return SAR_FAIL;
        hContainer = nullptr;
        rv = SKF_CreateContainer(m_hApp, name, &hContainer);
    }
    if (rv != SAR_OK) return rv;
    // The previous container is closed only once the new one is open, so a failed open leaves it
    // current. The comparison covers a library that returns the same handle again; closing it
    // would end the one about to be used.
    if (m_hContainer != nullptr && m_hContainer != hContainer && SKF_CloseContainer != nullptr)
        SKF_CloseContainer(m_hContainer);
    m_hContainer = hContainer;
    m_containerName = strContainerName;

    // 4, 5, 6. The signing key pair: the existing one, or a new one.
    if (SKF_ExportPublicKey == nullptr) return SAR_FAIL;
    ECCPUBLICKEYBLOB eccBlob;
    RSAPUBLICKEYBLOB rsaBlob;
    // Cleared first, so bytes the library does not fill read as zero.
    memset(&eccBlob, 0, sizeof eccBlob);
    memset(&rsaBlob, 0, sizeof rsaBlob);
    OsslPtr<EVP_PKEY> key;
    if (sm2) {
        ULONG len = sizeof eccBlob;
        rv = SKF_ExportPublicKey(m_hContainer, TRUE, reinterpret_cast<BYTE*>(&eccBlob), &len);
        if (rv == SAR_OK && len > sizeof eccBlob) return SAR_FAIL;
        // An existing signing key pair is reused; a new one is generated only when the export
        // fails and bCreate is set. The generating call fills the same blob, so both ways continue
        // alike.
        if (rv != SAR_OK && bCreate) {
            if (SKF_GenECCKeyPair == nullptr) return SAR_FAIL;
            rv = SKF_GenECCKeyPair(m_hContainer, SGD_SM2_1, &eccBlob);
        }
        if (rv != SAR_OK) return rv;
        key.reset(ECCPUBLICKEYBLOB2EVP_PKEY(&eccBlob));
    } else {
        ULONG len = sizeof rsaBlob;
        rv = SKF_ExportPublicKey(m_hContainer, TRUE, reinterpret_cast<BYTE*>(&rsaBlob), &len);
        if (rv == SAR_OK && len > sizeof rsaBlob) return SAR_FAIL;
        if (rv != SAR_OK && bCreate) {
            if (SKF_GenRSAKeyPair == nullptr) return SAR_FAIL;
            rv = SKF_GenRSAKeyPair(m_hContainer, static_cast<ULONG>(csr_info->keySize), &rsaBlob);
        }
        if (rv != SAR_OK) return rv;
        key.reset(RSAPUBLICKEYBLOB2EVP_PKEY(&rsaBlob));
    }
    if (!key) return SAR_FAIL;

    // 7. The request body.
    const SigAlg alg = sigAlgFor(csr_info->hash);
    const std::string body = requestBody(*csr_info, key.get());
    const std::string algId = algorithmIdentifier(alg.oid);
    if (body.empty() || algId.empty()) return SAR_FAIL;

    // 8, 9. The signature, made on the token.
    std::string signature;
    if (sm2) {
        // Takes the plain body, since the token does the hashing there; the RSA branch hashes in
        // software and hands over the DigestInfo.
        rv = signRequestSm2(eccBlob, body, signature);
    } else {
        // A new container holds no certificate yet: the exported key pair
        // is the proof, and the token signs the DigestInfo of the body.
        if (SKF_RSASignData == nullptr) return SAR_FAIL;
        const std::string info = digestInfo(csr_info->hash, body);
        if (info.empty()) return SAR_FAIL;
        // No known length is passed, so the signature size is always asked for first.
        rv = rsaSignData(signature, info, nullptr);
    }
    if (rv != SAR_OK) return rv;
    if (signature.empty()) return SAR_FAIL;

    // 11. The whole request; the BIT STRING has no unused bits.
    const std::string request =
        derTlv(0x30, body + algId + derTlv(0x03, std::string(1, '\0') + signature));

    // 12. Check the request against the key it carries.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(request.data());
    OsslPtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size())));
    if (!req) return SAR_FAIL;
    if (sm2) {
        static const char kId[] = "1234567812345678";
        OsslPtr<ASN1_OCTET_STRING> id(ASN1_OCTET_STRING_new());
        if (!id ||
            ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char*>(kId), 16) != 1)
            return SAR_FAIL;
        // The ID enters the SM2 digest, so it must equal the one signRequestSm2 gives the token or
        // the check would fail. The request takes ownership of the string, hence release();
        // keeping it in id would free it twice.
        X509_REQ_set0_distinguishing_id(req.get(), id.release());
    }
    const int verified = X509_REQ_verify(req.get(), key.get());
    if (verified == 0) return SAR_FAIL;  // the token's signature does not match
    signedEncodedCertReq = request;
    return SAR_OK;
}

// The token computes the SM3 digest over the signer ID, the public key and the body, then signs
// that digest. The hash handle closes itself on every return.
ULONG CSKFProvider::signRequestSm2(const ECCPUBLICKEYBLOB& pub, const std::string& body,
                                   std::string& signature) {
    if (m_hDev == nullptr || SKF_DigestInit == nullptr || SKF_Digest == nullptr ||
        SKF_ECCSignData == nullptr || SKF_CloseHandle == nullptr)
        return SAR_FAIL;
    static const char kId[] = "1234567812345678";
    // The library takes a non-const pointer, so it gets a copy and the caller's key stays
    // untouched.
    ECCPUBLICKEYBLOB blob = pub;
    SkfHashHandle hash(SKF_CloseHandle);
    ULONG rv = hash.open([&](HANDLE* h) {
        return SKF_DigestInit(m_hDev, SGD_SM3, &blob,
                              reinterpret_cast<unsigned char*>(const_cast<char*>(kId)), 16, h);
    });
    if (rv != SAR_OK) return rv;
    BYTE digest[256];
    ULONG digestLen = sizeof digest;
    rv = SKF_Digest(hash.get(), reinterpret_cast<BYTE*>(const_cast<char*>(body.data())),
                    static_cast<ULONG>(body.size()), digest, &digestLen);
    // The digest length goes on to the signing call: bounded first.
    if (rv == SAR_OK && !skf_length_ok(digestLen, kSkfMaxDigest)) rv = SAR_FAIL;
    if (rv != SAR_OK) return rv;
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    rv = SKF_ECCSignData(m_hContainer, digest, digestLen, &sig);
    // A certificate request carries the SM2 signature in DER form, not as raw r || s.
    if (rv == SAR_OK && !skf_encode_sm2_signature(sig, true, signature)) rv = SAR_FAIL;
    return rv;
}
