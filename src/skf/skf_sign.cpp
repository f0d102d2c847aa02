// CSKFProvider: the signing calls of the different token makers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/HexCode.h"
#include "skf/CSKFProvider.h"
#include "skf/skf_internal.h"

namespace {

// The signer ID that SignWDC1 gives to the SM3 digest. The length beside it counts the 16
// characters without the terminating zero.
const char kDefaultId[] = "1234567812345678";
constexpr ULONG kDefaultIdLen = 16;

// "UD65001:" + 8-digit message length + message + 8-digit hex length + hex.
std::string makerWrap(const std::string& msg, const std::string& sig) {
    // Both lengths are decimal counts of characters. A 3-byte message "abc" with a 64-byte
    // signature gives "UD65001:00000003abc00000128" followed by 128 hex characters.
    const std::string hex = HexCode::encode(sig, false);
    char len[16];
    std::string out = "UD65001:";
    snprintf(len, sizeof len, "%08d", static_cast<int>(msg.size()));
    out += len;
    out += msg;
    snprintf(len, sizeof len, "%08d", static_cast<int>(hex.size()));
    out += len;
    out += hex;
    return out;
}

// The library declares its input buffers non-const; the cast only satisfies that signature, and
// the string must outlive the call.
BYTE* bytesOf(const std::string& s) { return reinterpret_cast<BYTE*>(const_cast<char*>(s.data())); }

}  // namespace

// Does not check the entry point or the container itself, so callers must do so first. The sign
// methods often call it just to learn whether the key pair exists, and drop the blob.
ULONG CSKFProvider::exportEccPublicKey(BOOL bSign, ECCPUBLICKEYBLOB& blob) {
    memset(&blob, 0, sizeof blob);
    ULONG len = sizeof blob;
    ULONG rv = SKF_ExportPublicKey(m_hContainer, bSign, reinterpret_cast<BYTE*>(&blob), &len);
    // A reported length above the blob size means the content cannot be relied on, even though the
    // call succeeded.
    if (rv == SAR_OK && len > sizeof blob) return SAR_FAIL;
    return rv;
}

ULONG CSKFProvider::exportRsaPublicKey(BOOL bSign, RSAPUBLICKEYBLOB& blob) {
    memset(&blob, 0, sizeof blob);
    ULONG len = sizeof blob;
    ULONG rv = SKF_ExportPublicKey(m_hContainer, bSign, reinterpret_cast<BYTE*>(&blob), &len);
    if (rv == SAR_OK && len > sizeof blob) return SAR_FAIL;
    return rv;
}

// The entry points every SM2 variant needs, whether it calls them or not.
#define SKF_SM2_BASE_PRESENT()                                                               \
    (SKF_ExportPublicKey != nullptr && SKF_DigestInit != nullptr && SKF_Digest != nullptr && \
     SKF_ECCSignData != nullptr && SKF_CloseHandle != nullptr)
// Holds no signing call, because the RSA variants use different ones; each tests its own beside
// this macro.
#define SKF_RSA_BASE_PRESENT()                                                               \
    (SKF_ExportPublicKey != nullptr && SKF_DigestInit != nullptr && SKF_Digest != nullptr && \
     SKF_CloseHandle != nullptr)

// Shared by the makers whose signing calls have the same parameters; call selects the entry point.
// The message goes to the token as it is, without hashing here. sign changes only on success,
// which SignFT relies on when it wraps after a failure.
ULONG CSKFProvider::signEcc(std::string& sign, const std::string& msg, bool bDer,
                            PFN_SKF_ECCSignData call) {
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    ULONG rv = call(m_hContainer, bytesOf(msg), static_cast<ULONG>(msg.size()), &sig);
    if (rv != SAR_OK) return rv;
    std::string out;
    if (!skf_encode_sm2_signature(sig, bDer, out)) return SAR_FAIL;
    sign = out;
    return SAR_OK;
}

// The export merely proves that a signing key pair is there, so its error comes back before any
// signing. A caller that already knows this sets keyPairKnown and saves a token call.
ULONG CSKFProvider::Sign(std::string& sign, const std::string& msg, bool bDer, bool keyPairKnown) {
    if (!hasSession() || !SKF_SM2_BASE_PRESENT()) return SAR_FAIL;
    if (!keyPairKnown) {
        ECCPUBLICKEYBLOB pub;
        ULONG rv = exportEccPublicKey(TRUE, pub);
        if (rv != SAR_OK) return rv;
    }
    return signEcc(sign, msg, bDer, SKF_ECCSignData);
}

// Same course as Sign, but through SKF_SM2SignDataEx and with the key pair checked every time.
ULONG CSKFProvider::SignTDR(std::string& sign, const std::string& msg, bool bDer) {
    if (!hasSession() || !SKF_SM2_BASE_PRESENT() || SKF_SM2SignDataEx == nullptr) return SAR_FAIL;
    ECCPUBLICKEYBLOB pub;
    ULONG rv = exportEccPublicKey(TRUE, pub);
    if (rv != SAR_OK) return rv;
    return signEcc(sign, msg, bDer, SKF_SM2SignDataEx);
}

// Skips the key pair check, so a missing key shows up only as the result of the signing call.
ULONG CSKFProvider::Signex(std::string& sign, const std::string& msg, bool bDer) {
    if (!hasSession() || !SKF_SM2_BASE_PRESENT()) return SAR_FAIL;
    return signEcc(sign, msg, bDer, SKF_ECCSignData);
}

// Failures before the signing call return early and leave sign unwrapped; from that call on, sign
// is replaced whatever the result.
ULONG CSKFProvider::SignFT(std::string& sign, const std::string& msg, bool bDer) {
    if (!hasSession() || !SKF_SM2_BASE_PRESENT() || SKF_ECCSignDataEx == nullptr) return SAR_FAIL;
    ECCPUBLICKEYBLOB pub;
    ULONG rv = exportEccPublicKey(TRUE, pub);
    if (rv != SAR_OK) return rv;
    rv = signEcc(sign, msg, bDer, SKF_ECCSignDataEx);
    // This maker's callers expect the wrapped text even after a failed
    // signing call; the hex part is then whatever sign held.
    sign = makerWrap(msg, sign);
    return rv;
}

// Hashes the message on the token, then signs through the hash handle and not through the digest
// bytes. bSign selects the key pair for both the check and the signature.
ULONG CSKFProvider::SignWDC1(std::string& sign, const std::string& msg, bool bDer, bool bSign) {
    if (!hasSession() || !SKF_SM2_BASE_PRESENT() || SKF_ECCSignHash == nullptr) return SAR_FAIL;
    const BOOL flag = bSign ? TRUE : FALSE;
    ECCPUBLICKEYBLOB pub;
    ULONG rv = exportEccPublicKey(flag, pub);
    if (rv != SAR_OK) return rv;

    SkfHashHandle hash(SKF_CloseHandle);
    rv = hash.open([&](HANDLE* h) {
        return SKF_DigestInit(m_hDev, SGD_SM3, nullptr,
                              reinterpret_cast<unsigned char*>(const_cast<char*>(kDefaultId)),
                              kDefaultIdLen, h);
    });
    if (rv != SAR_OK) return rv;
    BYTE digest[256];
    ULONG digestLen = sizeof digest;
    // Only the success and the length of the digest matter here, since its bytes are not passed
    // on. The handle has to stay open until SKF_ECCSignHash has used it.
    rv = SKF_Digest(hash.get(), bytesOf(msg), static_cast<ULONG>(msg.size()), digest, &digestLen);
    if (rv == SAR_OK && !skf_length_ok(digestLen, kSkfMaxDigest)) rv = SAR_FAIL;
    if (rv != SAR_OK) return rv;
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    rv = SKF_ECCSignHash(m_hContainer, flag, hash.get(), &sig);
    if (rv != SAR_OK) return rv;
    std::string out;
    if (!skf_encode_sm2_signature(sig, bDer, out)) return SAR_FAIL;
    sign = out;
    return SAR_OK;
}

// knownLength is an optional cache of the signature size, owned by the caller; zero means not
// known yet. With a cached size one token call is enough, otherwise one asks for the size and a
// second one signs. An RSA key of 2048 bits gives 256 bytes.
ULONG CSKFProvider::rsaSignData(std::string& sign, const std::string& data, ULONG* knownLength) {
    BYTE* in = bytesOf(data);
    const ULONG inLen = static_cast<ULONG>(data.size());
    // One call into a buffer of the length the library reported before; a
    // library that now wants more says so, and is asked the sized way.
    if (knownLength != nullptr && *knownLength != 0) {
        const ULONG size = *knownLength;
        std::vector<BYTE> buf(size, 0);
        ULONG len = size;
        const ULONG rv = SKF_RSASignData(m_hContainer, in, inLen, buf.data(), &len);
        // Only this code falls through to the sized way; any other failure is final.
        if (rv != SAR_BUFFER_TOO_SMALL) {
            if (rv != SAR_OK) return rv;
            if (!skf_length_ok(len, size)) return SAR_FAIL;
            sign.assign(reinterpret_cast<const char*>(buf.data()), len);
            return SAR_OK;
        }
    }
    ULONG len = 0;
    ULONG rv = SKF_RSASignData(m_hContainer, in, inLen, nullptr, &len);
    if (rv != SAR_OK) return rv;
    if (!skf_length_ok(len, kSkfMaxSignature)) return SAR_FAIL;
    // len is overwritten by the next call, so the allocated size is kept for the check and for the
    // cache.
    const ULONG size = len;
    std::vector<BYTE> buf(size, 0);
    rv = SKF_RSASignData(m_hContainer, in, inLen, buf.data(), &len);
    if (rv != SAR_OK) return rv;
    if (!skf_length_ok(len, size)) return SAR_FAIL;
    sign.assign(reinterpret_cast<const char*>(buf.data()), len);
    // Stored only after a complete success, so a failed attempt never changes the cached size.
    if (knownLength != nullptr) *knownLength = size;
    return SAR_OK;
}

// The message is signed as handed in, with no hashing here, and the algorithm argument has no
// effect. certificateKnown skips the certificate export, which serves only as a check.
ULONG CSKFProvider::SignRsa(std::string& sign, const std::string& msg, bool /*bDer*/,
                            ULONG /*ulAlgID*/, bool certificateKnown, ULONG* signatureLength) {
    if (!hasSession() || !SKF_RSA_BASE_PRESENT() || SKF_RSASignData == nullptr) return SAR_FAIL;
    // Only a container with a signing certificate signs here.
    if (!certificateKnown) {
        std::string cert;
        ULONG rv = ExportCert(cert, true);
        if (rv != SAR_OK) return rv;
    }
    return rsaSignData(sign, msg, signatureLength);
}

namespace {

// Signs in a single call into a fixed 2048-byte buffer, without asking for the size first. The
// algorithm goes to the library along with the unhashed message.
ULONG rsaSignDataEx(PFN_SKF_RSASignDataEx call, HCONTAINER h, ULONG alg, const std::string& msg,
                    std::string& sign) {
    std::vector<BYTE> buf(2048, 0);
    ULONG len = 2048;
    ULONG rv = call(h, alg, bytesOf(msg), static_cast<ULONG>(msg.size()), buf.data(), &len);
    if (rv != SAR_OK) return rv;
    if (!skf_length_ok(len, 2048)) return SAR_FAIL;
    sign.assign(reinterpret_cast<const char*>(buf.data()), len);
    return SAR_OK;
}

}  // namespace

ULONG CSKFProvider::SignRsaTDR(std::string& sign, const std::string& msg, bool /*bDer*/,
                               ULONG ulAlgID) {
    if (!hasSession() || !SKF_RSA_BASE_PRESENT() || SKF_RSASignDataEx == nullptr) return SAR_FAIL;
    return rsaSignDataEx(SKF_RSASignDataEx, m_hContainer, ulAlgID, msg, sign);
}

// Unlike SignFT, wraps only a successful signature and leaves sign alone on failure.
ULONG CSKFProvider::SignRsaFT(std::string& sign, const std::string& msg, bool /*bDer*/,
                              ULONG ulAlgID) {
    if (!hasSession() || !SKF_RSA_BASE_PRESENT() || SKF_RSASignDataEx == nullptr) return SAR_FAIL;
    std::string sig;
    ULONG rv = rsaSignDataEx(SKF_RSASignDataEx, m_hContainer, ulAlgID, msg, sig);
    if (rv != SAR_OK) return rv;
    sign = makerWrap(msg, sig);
    return SAR_OK;
}

// Here ulAlgID names the digest the token computes. The signature is then made from the open hash
// handle, in one call for the size and one for the bytes.
ULONG CSKFProvider::SignRsaWDC1(std::string& sign, const std::string& msg, bool /*bDer*/,
                                ULONG ulAlgID, bool bSign) {
    if (!hasSession() || !SKF_RSA_BASE_PRESENT() || SKF_RSASignData == nullptr ||
        SKF_RSASignHash == nullptr)
        return SAR_FAIL;
    RSAPUBLICKEYBLOB pub;
    ULONG rv = exportRsaPublicKey(TRUE, pub);
    if (rv != SAR_OK) return rv;

    SkfHashHandle hash(SKF_CloseHandle);
    rv = hash.open(
        [&](HANDLE* h) { return SKF_DigestInit(m_hDev, ulAlgID, nullptr, nullptr, 0, h); });
    if (rv != SAR_OK) return rv;
    BYTE digest[256];
    ULONG digestLen = sizeof digest;
    rv = SKF_Digest(hash.get(), bytesOf(msg), static_cast<ULONG>(msg.size()), digest, &digestLen);
    if (rv == SAR_OK && !skf_length_ok(digestLen, kSkfMaxDigest)) rv = SAR_FAIL;
    if (rv != SAR_OK) return rv;
    const BOOL flag = bSign ? TRUE : FALSE;
    ULONG len = 0;
    rv = SKF_RSASignHash(m_hContainer, flag, hash.get(), nullptr, &len);
    if (rv == SAR_OK && !skf_length_ok(len, kSkfMaxSignature)) rv = SAR_FAIL;
    if (rv != SAR_OK) return rv;
    // The handle serves both calls, so it stays open to the end of the method. The second length
    // may be shorter than the first, but not longer than the buffer.
    const ULONG size = len;
    std::vector<BYTE> buf(size, 0);
    rv = SKF_RSASignHash(m_hContainer, flag, hash.get(), buf.data(), &len);
    if (rv == SAR_OK && !skf_length_ok(len, size)) rv = SAR_FAIL;
    if (rv == SAR_OK) sign.assign(reinterpret_cast<const char*>(buf.data()), len);
    return rv;
}
