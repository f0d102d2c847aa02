#include "pkcs11/Session.h"

#include "pkcs11/Cert.h"
#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Pkcs11Dll.h"

namespace tarvex {
namespace crypto {
namespace pkcs11 {

Session::Session(CK_SESSION_HANDLE hSession, Pkcs11Dll* dll) : m_hSession(hSession), m_dll(dll) {}

CK_RV Session::GetAllCert(std::vector<std::unique_ptr<Cert>>& certs) {
    std::shared_ptr<Session> self = weak_from_this().lock();
    if (!self) return CKR_FUNCTION_FAILED;
    return FindTokenObjects(m_dll, m_hSession, CKO_CERTIFICATE, [&](CK_OBJECT_HANDLE handle) {
        certs.push_back(std::make_unique<Cert>(handle, self, m_dll));
        return false;
    });
}

CK_RV Session::Close() {
    if (!m_bOpen) return CKR_OK;
    m_bOpen = false;
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_CloseSession == nullptr) return CKR_FUNCTION_FAILED;
    return f->C_CloseSession(m_hSession);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace tarvex
