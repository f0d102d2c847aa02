/*
 * Ties a token certificate to its private and public key objects and passes signing, encryption
 * and decryption on to that pair. Sign, Encrypt and Decrypt go through EnsureKey, which runs
 * GetKey while no pair is held; GetKey reads the certificate, derives what a matching key must
 * yield, and probes token objects against it. The pair then stays in m_key until ForgetKey drops
 * it or GetKey replaces it.
 */
#include "pkcs11/Cert.h"

#include <vector>

#include "pkcs11/Key.h"
#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Session.h"
#include "pkcs11/Sm2Cert.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

namespace {
// What GetPubKeyFromePrivFT and a null GetEvpKeyFT stand for: an SM2 key.
const char kSm2KeyMark[] = "64";
}  // namespace

Cert::Cert(CK_OBJECT_HANDLE handle, std::shared_ptr<Session> session, Pkcs11Dll* dll)
    : m_dll(dll), m_session(std::move(session)), m_handle(handle) {}

// Defined here because Key is only forward-declared in the header, and unique_ptr needs the
// complete type to delete it. m_key is declared after m_session, so it goes first, while the
// session it points to is still held.
Cert::~Cert() = default;

CK_RV Cert::GetAttribute(std::string& id, std::string& subject, std::string& value) {
    std::vector<std::string> v;
    CK_SESSION_HANDLE s = m_session ? m_session->GetHandle() : CK_INVALID_HANDLE;
    CK_RV rv = ReadAttributes(m_dll, s, m_handle, {CKA_CLASS, CKA_ID, CKA_SUBJECT, CKA_VALUE}, v);
    if (rv != CKR_OK) return rv;
    // Results follow the order of the requested types, so v[0] is CKA_CLASS, which is not passed
    // on. Changing the list above shifts these indexes.
    id = v[1];
    subject = v[2];
    value = v[3];
    return rv;
}

std::string Cert::toDer() {
    std::string id, subject, value;
    if (GetAttribute(id, subject, value) != CKR_OK) return std::string();
    return value;
}

bool Cert::bisgm() {
    std::string id, subject, value;
    if (GetAttribute(id, subject, value) != CKR_OK) return false;
    return IsSm2Certificate(value);
}

CK_RV Cert::GetKey() {
    std::string id, subject, value;
    CK_RV rv = GetAttribute(id, subject, value);
    if (rv != CKR_OK) return rv;

    const bool sm2 = IsSm2Certificate(value);
    const std::string expected = sm2 ? std::string(kSm2KeyMark) : CertificateSpki(value);
    Session* session = m_session.get();
    CK_SESSION_HANDLE s = session ? session->GetHandle() : CK_INVALID_HANDLE;

    // A search that finds no match leaves the last object it looked at.
    CK_OBJECT_HANDLE hPrivate = 0;
    rv = FindTokenObjects(m_dll, s, CKO_PRIVATE_KEY, [&](CK_OBJECT_HANDLE handle) {
        hPrivate = handle;
        Key probe(m_dll, session, 0, handle);
        std::string candidate = sm2 ? probe.GetPubKeyFromePrivFT() : probe.GetPubKeyFromePriv();
        return candidate == expected;
    });
    if (rv != CKR_OK) return rv;

    CK_OBJECT_HANDLE hPublic = 0;
    rv = FindTokenObjects(m_dll, s, CKO_PUBLIC_KEY, [&](CK_OBJECT_HANDLE handle) {
        hPublic = handle;
        Key probe(m_dll, session, handle, 0);
        std::string candidate;
        if (sm2) {
            // GetEvpKeyFT returns null for every handle, so the first public key examined matches:
            // with handles 5 and 9, 5 is taken.
            if (!probe.GetEvpKeyFT()) candidate = kSm2KeyMark;
        } else {
            candidate = SpkiDer(probe.GetEvpKey().get());
        }
        return candidate == expected;
    });
    if (rv != CKR_OK) return rv;

    // Replaced only after both searches succeed, so a failed lookup leaves an earlier pair in
    // place.
    m_key = std::make_unique<Key>(m_dll, session, hPublic, hPrivate);
    return rv;
}

// Pointers obtained from GetKeyPair dangle after this.
void Cert::ForgetKey() { m_key.reset(); }

CK_RV Cert::EnsureKey() { return m_key ? CKR_OK : GetKey(); }

CK_RV Cert::Sign(const std::string& msg, std::string& sign, int hashAlg) {
    CK_RV rv = EnsureKey();
    if (rv != CKR_OK) return rv;
    return m_key->Sign(msg, sign, hashAlg);
}

CK_RV Cert::Encrypt(const std::string& plain, std::string& cipher) {
    // An unreadable certificate also gives false here; EnsureKey then returns the read error,
    // unless a pair is already held.
    if (bisgm()) return CKR_FUNCTION_FAILED;
    CK_RV rv = EnsureKey();
    if (rv != CKR_OK) return rv;
    return m_key->Encrypt(plain, cipher);
}

CK_RV Cert::Decrypt(const std::string& cipher, std::string& plain) {
    if (bisgm()) return CKR_FUNCTION_FAILED;
    CK_RV rv = EnsureKey();
    if (rv != CKR_OK) return rv;
    return m_key->Decrypt(cipher, plain);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
