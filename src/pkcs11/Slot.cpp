/*
 * Opens sessions on one slot and takes a key from generation to its installed certificate. GenCsr
 * creates the pair and the request; once a certificate exists, InstallCert extracts its public
 * key, GetPubkeyInfo finds the matching object, and CreateCert stores the certificate under that
 * object's identifiers. The objects on the token are the only link between the two stages, as
 * nothing is remembered here. A session passed in must be open on this slot's token.
 */
#include "pkcs11/Slot.h"

#include "pkcs11/Csr.h"
#include "pkcs11/Key.h"
#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"
#include "pkcs11/Sm2Cert.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

namespace {
// PKCS#11 strings carry no terminator, so CreateCert passes sizeof minus one: 20 of these 21
// bytes.
const char kCertLabel[] = "A certificate object";
}

Slot::Slot(CK_SLOT_ID slotID, Pkcs11Dll* dll) : m_slotID(slotID), m_dll(dll) {}

CK_RV Slot::GetSlotInfo(CK_SLOT_INFO& info) {
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_GetSlotInfo == nullptr) return static_cast<CK_RV>(-1);
    return f->C_GetSlotInfo(m_slotID, &info);
}

CK_RV Slot::OpenSession(std::shared_ptr<Session>& session) {
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_OpenSession == nullptr) return CKR_FUNCTION_FAILED;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    CK_RV rv =
        f->C_OpenSession(m_slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
    if (rv == CKR_OK) session = std::make_shared<Session>(handle, m_dll);
    return rv;
}

CK_RV Slot::GenCsr(Csr& csr, Session& session, std::string& csrout, size_t bit) {
    // Starts without objects; GenKeyPair fills in both handles, which the request then uses for
    // its public key and signature.
    Key key(m_dll, &session, 0, 0);
    CK_RV rv = key.GenKeyPair(bit);
    if (rv != CKR_OK) return rv;
    csr.SetDelegate(&key);
    csrout = csr.GenCsr();
    // The key is a local of this function, so the delegate must be withdrawn before returning or
    // csr would keep a dangling pointer.
    csr.SetDelegate(nullptr);
    // An empty request is a failure, not a success; the new key pair stays.
    return csrout.empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

void Slot::GetPubkeyInfo(Session& session, const std::string& pubkey, std::string& subject,
                         std::string& id) {
    FindTokenObjects(m_dll, session.GetHandle(), CKO_PUBLIC_KEY, [&](CK_OBJECT_HANDLE handle) {
        Key key(m_dll, &session, handle, 0);
        // Whole DER encodings are compared. A key that cannot be built encodes to an empty string,
        // which would equal an empty pubkey, so callers must pass a non-empty one, as InstallCert
        // does. GetSubjectAndId takes the ID first, unlike this method.
        if (SpkiDer(key.GetEvpKey().get()) == pubkey) key.GetSubjectAndId(id, subject);
        return false;  // a later match overrides an earlier one
    });
}

CK_RV Slot::CreateCert(Session& session, const std::string& cert, const std::string& subject,
                       const std::string& id) {
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_CreateObject == nullptr) return CKR_FUNCTION_FAILED;

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // CK_ATTRIBUTE wants non-const pointers even for input. They point into the caller's strings,
    // which C_CreateObject only reads.
    auto bytes = [](const std::string& s) { return const_cast<char*>(s.data()); };
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
        {CKA_ID, bytes(id), id.size()},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char*>(kCertLabel), sizeof(kCertLabel) - 1},
        {CKA_SUBJECT, bytes(subject), subject.size()},
        {CKA_VALUE, bytes(cert), cert.size()},
    };
    CK_OBJECT_HANDLE handle = 0;
    return f->C_CreateObject(session.GetHandle(), tmpl, sizeof(tmpl) / sizeof(tmpl[0]), &handle);
}

CK_RV Slot::InstallCert(Session& session, const std::string& cert) {
    const std::string spki = CertificateSpki(cert);
    if (spki.empty()) return CKR_FUNCTION_FAILED;
    std::string subject, id;
    GetPubkeyInfo(session, spki, subject, id);
    // GetPubkeyInfo returns no code, so an empty ID stands for no match. A matching key whose
    // CKA_ID is empty is refused as well, since the certificate could not be tied to it.
    if (id.empty()) return CKR_FUNCTION_FAILED;
    return CreateCert(session, cert, subject, id);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
