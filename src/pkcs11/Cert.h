#pragma once
// A certificate object on a PKCS#11 token and the key pair that belongs to it.
#include <memory>
#include <string>

#include <p11-kit/pkcs11.h>

namespace sealgate {
namespace crypto {
namespace pkcs11 {

class Key;
class Pkcs11Dll;
class Session;

// Cert is made by Session::GetAllCert and keeps its session alive. The key
// pair is looked up on the first Sign, Encrypt or Decrypt and kept.
class Cert {
public:
    Cert(CK_OBJECT_HANDLE handle, std::shared_ptr<Session> session, Pkcs11Dll* dll);
    ~Cert();
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;

    CK_OBJECT_HANDLE GetHandle() const { return m_handle; }
    const std::shared_ptr<Session>& GetSession() const { return m_session; }
    // GetKeyPair returns the key pair found so far, null before GetKey.
    const Key* GetKeyPair() const { return m_key.get(); }

    // GetAttribute reads CKA_ID, CKA_SUBJECT (DER name) and CKA_VALUE (DER
    // certificate). On failure the module's code is returned and the strings
    // are left as they were.
    CK_RV GetAttribute(std::string& id, std::string& subject, std::string& value);

    // toDer returns CKA_VALUE, empty when it cannot be read.
    std::string toDer();

    // bisgm tells whether the certificate's key is an SM2 key; false when the
    // value cannot be read or parsed.
    bool bisgm();

    // GetKey finds the private and public key objects of this certificate.
    // RSA: the objects whose modulus and exponent give the certificate's
    // SubjectPublicKeyInfo. SM2: the first private key with a 65-byte
    // CKA_MODULUS and the first public key. When nothing matches, the last
    // object examined is taken (handle 0 when there was none) and the lookup
    // still succeeds. Returns the attribute read's code when that fails, else
    // the searches' codes.
    CK_RV GetKey();
    // ForgetKey drops the key pair found so far: after a login the private
    // key becomes visible and is looked up again.
    void ForgetKey();

    // Sign signs |msg| unchanged with the mechanism that Key::Sign picks for
    // |hashAlg|. The key pair is looked up first when needed.
    CK_RV Sign(const std::string& msg, std::string& sign, int hashAlg);

    // Encrypt and Decrypt use CKM_RSA_PKCS with the certificate's key pair.
    // CKR_FUNCTION_FAILED at once, without calling the token, for an SM2
    // certificate.
    CK_RV Encrypt(const std::string& plain, std::string& cipher);
    CK_RV Decrypt(const std::string& cipher, std::string& plain);

private:
    CK_RV EnsureKey();

    Pkcs11Dll* m_dll;                    // not owned
    std::shared_ptr<Session> m_session;  // shared with the other certificates
    std::unique_ptr<Key> m_key;          // null until GetKey succeeds
    CK_OBJECT_HANDLE m_handle;
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
