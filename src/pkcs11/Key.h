#pragma once
// A key pair on a PKCS#11 token: signing, RSA encryption and decryption, key
// generation, and the public key for certificate requests.
#include <cstddef>
#include <string>

#include <p11-kit/pkcs11.h>

#include "pkcs11/CsrDelegate.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

class Pkcs11Dll;
class Session;

// Key names a public and a private key object (0 means none) in a session.
// It owns nothing on the token: destroying it leaves the objects in place.
class Key : public CsrDelegate {
public:
    // Mechanism for hashAlg 0: the token's own SM2-with-SM3 signature.
    static constexpr CK_MECHANISM_TYPE kSm2Sm3Mechanism = 0x10002;
    // Fixed output buffers of the token operations.
    static constexpr CK_ULONG kSignBufferSize = 4096;
    static constexpr CK_ULONG kEncryptBufferSize = 4096;
    static constexpr CK_ULONG kDecryptBufferSize = 2048;

    Key(Pkcs11Dll* dll, Session* session, CK_OBJECT_HANDLE hPublicKey,
        CK_OBJECT_HANDLE hPrivateKey);

    CK_OBJECT_HANDLE PublicKeyHandle() const { return m_hPublicKey; }
    CK_OBJECT_HANDLE PrivateKeyHandle() const { return m_hPrivateKey; }

    // GetEvpKey returns the RSA public key built from CKA_MODULUS and
    // CKA_PUBLIC_EXPONENT of the public key object; null when either is empty
    // or unreadable.
    EvpPkeyPtr GetEvpKey() override;

    // Sign (delegate form) returns an RSA PKCS#1 v1.5 signature with SHA-1
    // made by the token over |data|; empty on failure.
    std::string Sign(const std::string& data) override;
    // The same with SHA-256.
    std::string SignSha256(const std::string& data) override;

    // GetEvpKeyFT reads CKA_MODULUS of the public key object and returns null
    // in every case: this back end never converts an SM2 public key.
    EvpPkeyPtr GetEvpKeyFT();

    // GetRsaEvpKey builds an RSA public key from the big-endian modulus |n|
    // and exponent |e|; null on failure.
    static EvpPkeyPtr GetRsaEvpKey(const std::string& n, const std::string& e);

    // GetPubKeyFromePriv returns the DER SubjectPublicKeyInfo of the RSA key
    // made from CKA_MODULUS and CKA_PUBLIC_EXPONENT of the private key object;
    // empty on any failure.
    std::string GetPubKeyFromePriv();

    // GetPubKeyFromePrivFT returns "64" when CKA_MODULUS of the private key
    // object is exactly 65 bytes long (an uncompressed SM2 point), else "".
    std::string GetPubKeyFromePrivFT();

    // Sign signs |msg| unchanged with the private key. |hashAlg| is a digest
    // mechanism: CKM_MD2, CKM_MD5, CKM_SHA_1 and CKM_SHA256 give the matching
    // *_RSA_PKCS mechanism, CKM_RSA_PKCS signs |msg| (a DigestInfo) as it
    // is, 0 gives kSm2Sm3Mechanism, anything else
    // CKM_SHA1_RSA_PKCS. No mechanism parameter is passed. On CKR_OK |sign|
    // receives the signature; on failure the module's code is returned and
    // |sign| is left as it was. CKR_FUNCTION_FAILED when the module lacks
    // C_SignInit or C_Sign.
    CK_RV Sign(const std::string& msg, std::string& sign, int hashAlg);

    // Encrypt (public key) and Decrypt (private key) use CKM_RSA_PKCS. Output
    // longer than the fixed buffer gives the module's code (normally
    // CKR_BUFFER_TOO_SMALL) and no output. CKR_FUNCTION_FAILED when a needed
    // function is missing.
    CK_RV Encrypt(const std::string& plain, std::string& cipher);
    CK_RV Decrypt(const std::string& cipher, std::string& plain);

    // GenRand fills |len| bytes with capital letters A-Z drawn from rand().
    // Not cryptographic: these are object identifiers, not secrets.
    static void GenRand(CK_BYTE* buf, size_t len);

    // GenKeyPair generates an RSA key pair of |bit| bits as token objects,
    // both with the same fresh 32-letter CKA_ID and CKA_SUBJECT, and keeps
    // their handles. CKR_GENERAL_ERROR when the module lacks
    // C_GenerateKeyPair; otherwise the module's code.
    CK_RV GenKeyPair(size_t bit);

    // GetSubjectAndId reads CKA_SUBJECT and CKA_ID of the public key object.
    // On failure the module's code is returned and both are left untouched.
    CK_RV GetSubjectAndId(std::string& id, std::string& subject);

private:
    CK_FUNCTION_LIST* Functions() const;
    CK_SESSION_HANDLE SessionHandle() const;

    Pkcs11Dll* m_dll;    // not owned
    Session* m_session;  // not owned
    CK_OBJECT_HANDLE m_hPublicKey;
    CK_OBJECT_HANDLE m_hPrivateKey;
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
