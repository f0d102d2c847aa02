// CSKFProvider: certificates of the open container, the enveloped
// encryption key pair, and the user PIN.
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/OsslPtr.h"
#include "skf/CSKFProvider.h"
#include "skf/skf_internal.h"

// Reads and writes certificates of the open container, installs the encryption key pair that
// belongs to one, and checks the user PIN. Certificate and key calls work on m_hContainer and PIN
// calls on m_hApp, so each fails with SAR_FAIL until that handle is set. Importing an encryption
// certificate runs through ImportKey, which asks for the container type and, for ECC, has
// GetEnvelopedKeyblob build the blob the token takes. Export asks for the length first, bounds it,
// then fetches into a buffer of that size.
ULONG CSKFProvider::ExportCert(std::string& cert, bool sigFlag) {
    if (m_hContainer == nullptr || SKF_ExportCertificate == nullptr) return SAR_FAIL;
    const BOOL flag = sigFlag ? TRUE : FALSE;
    ULONG len = 0;
    ULONG rv = SKF_ExportCertificate(m_hContainer, flag, nullptr, &len);
    if (rv != SAR_OK) return rv;
    if (!skf_length_ok(len, kSkfMaxCertificate)) return SAR_FAIL;
    // The second call overwrites len, so the allocated size is kept apart to check the new length
    // against.
    const ULONG size = len;
    std::vector<BYTE> buf(size);
    rv = SKF_ExportCertificate(m_hContainer, flag, buf.data(), &len);
    if (rv != SAR_OK) return rv;
    if (!skf_length_ok(len, size)) return SAR_FAIL;
    cert.assign(reinterpret_cast<const char*>(buf.data()), len);
    return SAR_OK;
}

ULONG CSKFProvider::ImportCert(const std::string& cert, bool signFlag) {
    // Both entry points are required, although only the first is called.
    if (m_hContainer == nullptr || SKF_ImportCertificate == nullptr ||
        SKF_ImportECCKeyPair == nullptr)
        return SAR_FAIL;
    return SKF_ImportCertificate(m_hContainer, signFlag ? TRUE : FALSE,
                                 reinterpret_cast<BYTE*>(const_cast<char*>(cert.data())),
                                 static_cast<ULONG>(cert.size()));
}

// With signFlag set, key and prikey are ignored and only the certificate is written. Otherwise
// ImportKey must succeed first; if the certificate import then fails, the key pair already
// imported is not undone here.
ULONG CSKFProvider::ImportCert(const std::string& cert, bool signFlag, const std::string& key,
                               const std::string& prikey, ULONG ulSymAlgId) {
    if (m_hContainer == nullptr || SKF_ImportCertificate == nullptr ||
        SKF_ImportECCKeyPair == nullptr)
        return SAR_FAIL;
    if (!signFlag) {
        // The encryption key pair goes in first; no certificate without it.
        ULONG rv = ImportKey(key, prikey, cert, ulSymAlgId);
        if (rv != SAR_OK) return rv;
    }
    return SKF_ImportCertificate(m_hContainer, signFlag ? TRUE : FALSE,
                                 reinterpret_cast<BYTE*>(const_cast<char*>(cert.data())),
                                 static_cast<ULONG>(cert.size()));
}

// Goes through NoteResult so the provider also sees the outcome. retryCount is handed straight to
// the library and stays as the caller left it when a precondition fails.
ULONG CSKFProvider::VerifyPin(ULONG ulPINType, const char* pin, ULONG& retryCount) {
    if (m_hApp == nullptr || SKF_VerifyPIN == nullptr || pin == nullptr) return SAR_FAIL;
    // A log-in is often the first call after the token was pulled out.
    return NoteResult(SKF_VerifyPIN(m_hApp, ulPINType, const_cast<LPSTR>(pin), &retryCount));
}

// Reads the counter without presenting a PIN, so asking costs no try. The maximum and the default
// flag are fetched because the call returns them, then dropped.
ULONG CSKFProvider::UserPinTries(ULONG& remaining) {
    if (m_hApp == nullptr || SKF_GetPINInfo == nullptr) return SAR_FAIL;
    ULONG max = 0;
    BOOL isDefault = FALSE;
    return SKF_GetPINInfo(m_hApp, USER_TYPE, &max, &remaining, &isDefault);
}

// The container's type picks the import call, not the shape of the input. RSA passes both strings
// through unchanged; ECC repacks them together with the public key from cert.
ULONG CSKFProvider::ImportKey(std::string keypairCipherKey, std::string keypairCipher,
                              std::string cert, ULONG ulSymAlgId) {
    if (m_hContainer == nullptr || SKF_GetContainerType == nullptr) return SAR_FAIL;
    ULONG type = SKF_CONTAINER_NONE;
    ULONG rv = SKF_GetContainerType(m_hContainer, &type);
    if (rv != SAR_OK) return rv;
    if (type == SKF_CONTAINER_RSA) {
        if (SKF_ImportRSAKeyPair == nullptr) return SAR_FAIL;
        return SKF_ImportRSAKeyPair(m_hContainer, ulSymAlgId,
                                    reinterpret_cast<BYTE*>(keypairCipherKey.data()),
                                    static_cast<ULONG>(keypairCipherKey.size()),
                                    reinterpret_cast<BYTE*>(keypairCipher.data()),
                                    static_cast<ULONG>(keypairCipher.size()));
    }
    if (type == SKF_CONTAINER_ECC) {
        if (SKF_ImportECCKeyPair == nullptr) return SAR_FAIL;
        // The blob comes from calloc, hence free as the deleter; it is released after the import,
        // whatever that returns.
        std::unique_ptr<ENVELOPEDKEYBLOB, decltype(&free)> env(
            GetEnvelopedKeyblob(keypairCipherKey, keypairCipher, cert), &free);
        if (!env) return SAR_FAIL;
        return SKF_ImportECCKeyPair(m_hContainer, env.get());
    }
    // A container that is neither RSA nor ECC, such as one still of type SKF_CONTAINER_NONE, takes
    // no key pair.
    return SAR_FAIL;
}

// Returns a calloc block that the caller must release with free, or null when memory runs out.
ENVELOPEDKEYBLOB* GetEnvelopedKeyblob(std::string key, std::string prikey, std::string cert) {
    // key: X(32) Y(32) hash(32), 4 skipped bytes, then the cipher.
    std::string x, y, hash, cipher;
    // The fixed part is 3 * 32 + 4 = 100 bytes, so a 132-byte key leaves a 32-byte cipher. At 100
    // bytes or fewer all four strings stay empty and the copies below move nothing.
    if (key.size() > 100) {
        x = key.substr(0, 32);
        y = key.substr(32, 32);
        hash = key.substr(64, 32);
        cipher = key.substr(100);
    }

    unsigned char certX[32] = {0};
    unsigned char certY[32] = {0};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
    OsslPtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
    if (x509) {
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
        if (bits != nullptr) {
            // An uncompressed point has n = 65: X takes min(32, 64) bytes from offset 1 and Y
            // takes min(32, 32) from offset 33.
            const int n = ASN1_STRING_length(bits);
            const unsigned char* d = ASN1_STRING_get0_data(bits);
            // Skip the point-format byte; copy what the key really holds.
            if (n > 1) memcpy(certX, d + 1, std::min(32, n - 1));
            if (n > 33) memcpy(certY, d + 33, std::min(32, n - 33));
        }
    }

    // The cipher has no fixed length, so the block grows with it. calloc zeroes the rest, which
    // leaves the unused half of each coordinate field at zero.
    const size_t size = 373 + cipher.size();
    auto* env = static_cast<ENVELOPEDKEYBLOB*>(calloc(1, size));
    if (env == nullptr) return nullptr;
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    // The field holds 64 bytes; a longer encrypted key is cut, never overrun.
    memcpy(env->cbEncryptedPriKey, prikey.data(),
           std::min(prikey.size(), sizeof env->cbEncryptedPriKey));
    env->PubKey.BitLen = 256;
    // 32-byte values sit in the first half of the 64-byte fields here.
    memcpy(env->PubKey.XCoordinate, certX, 32);
    memcpy(env->PubKey.YCoordinate, certY, 32);
    memcpy(env->ECCCipherBlob.XCoordinate, x.data(), x.size());
    memcpy(env->ECCCipherBlob.YCoordinate, y.data(), y.size());
    memcpy(env->ECCCipherBlob.HASH, hash.data(), hash.size());
    env->ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher.size());
    memcpy(env->ECCCipherBlob.Cipher, cipher.data(), cipher.size());
    return env;
}
