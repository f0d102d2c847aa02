#pragma once
// A PKCS#11 slot that holds a token: sessions, key generation with
// certificate requests, and installation of issued certificates.
#include <memory>
#include <string>

#include <p11-kit/pkcs11.h>

namespace sealgate {
namespace crypto {

class Csr;

namespace pkcs11 {

class Pkcs11Dll;
class Session;

class Slot {
public:
    Slot(CK_SLOT_ID slotID, Pkcs11Dll* dll);

    CK_SLOT_ID GetSlotID() const { return m_slotID; }

    // GetSlotInfo calls C_GetSlotInfo; all bits set ((CK_RV)-1) when the slot
    // has no module. Test CKF_TOKEN_PRESENT in info.flags before opening a
    // session.
    CK_RV GetSlotInfo(CK_SLOT_INFO& info);

    // OpenSession opens a read-write serial session without notification. On
    // CKR_OK |session| receives the new shared session; otherwise it is left
    // as it was.
    CK_RV OpenSession(std::shared_ptr<Session>& session);

    // GenCsr makes a new RSA key pair of |bit| bits on the token (a fresh
    // 32-letter CKA_ID and CKA_SUBJECT, see Key::GenKeyPair) and a PKCS#10
    // request for it, signed on the token, into |csrout| (DER).
    // Returns the key generation's code when that fails (|csrout| untouched),
    // CKR_FUNCTION_FAILED when no request came out (|csrout| empty; the key
    // pair stays on the token), CKR_OK otherwise.
    CK_RV GenCsr(Csr& csr, Session& session, std::string& csrout, size_t bit);

    // GetPubkeyInfo looks through every RSA public key object for one whose
    // SubjectPublicKeyInfo equals |pubkey| (DER) and reads its CKA_SUBJECT and
    // CKA_ID. The search goes on after a match: the last match wins. Nothing
    // is written when no key matches.
    void GetPubkeyInfo(Session& session, const std::string& pubkey, std::string& subject,
                       std::string& id);

    // CreateCert creates a token certificate object (X.509, label "A
    // certificate object") holding the DER |cert| with the given CKA_SUBJECT
    // and CKA_ID. Returns the module's code.
    CK_RV CreateCert(Session& session, const std::string& cert, const std::string& subject,
                     const std::string& id);

    // InstallCert puts the DER certificate |cert| on the token next to the
    // public key object that holds its key, with that object's CKA_ID and
    // CKA_SUBJECT. CKR_FUNCTION_FAILED when |cert| does not parse or no RSA
    // public key on the token matches it; otherwise CreateCert's code.
    CK_RV InstallCert(Session& session, const std::string& cert);

private:
    CK_SLOT_ID m_slotID;
    Pkcs11Dll* m_dll;  // not owned
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
