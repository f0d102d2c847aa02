/*
 * Runs the operations of one open session handle: listing certificates, logging in, querying state
 * and closing. The module is reached through m_dll, which must outlive the session. Shared
 * ownership keeps the Session object alive, not the handle open: Close does not look at other
 * holders, so it has to come after the last use.
 */
#include "pkcs11/Session.h"

#include "pkcs11/Cert.h"
#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Pkcs11Dll.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

Session::Session(CK_SESSION_HANDLE hSession, Pkcs11Dll* dll) : m_hSession(hSession), m_dll(dll) {}

CK_RV Session::GetAllCert(std::vector<std::unique_ptr<Cert>>& certs) {
    // Empty when no std::shared_ptr owns this object; the check comes before the search because
    // every Cert is given this pointer.
    std::shared_ptr<Session> self = weak_from_this().lock();
    if (!self) return CKR_FUNCTION_FAILED;
    return FindTokenObjects(m_dll, m_hSession, CKO_CERTIFICATE, [&](CK_OBJECT_HANDLE handle) {
        certs.push_back(std::make_unique<Cert>(handle, self, m_dll));
        // False tells the search to go on to the next certificate.
        return false;
    });
}

CK_RV Session::Close() {
    if (!m_bOpen) return CKR_OK;
    // Cleared before the module is called, so a failed close is not tried again on the same
    // handle.
    m_bOpen = false;
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_CloseSession == nullptr) return CKR_FUNCTION_FAILED;
    return f->C_CloseSession(m_hSession);
}

CK_RV Session::Login(const char* pin, CK_ULONG len) {
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_Login == nullptr) return CKR_FUNCTION_FAILED;
    // A null PIN forces the length to 0, whatever len says.
    CK_RV rv = f->C_Login(m_hSession, CKU_USER,
                          reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), pin ? len : 0);
    return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV Session::TokenFlags(CK_FLAGS& flags) {
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_GetSessionInfo == nullptr || f->C_GetTokenInfo == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_SESSION_INFO session{};
    // Only the session handle is stored here, so the slot ID needed for C_GetTokenInfo is asked
    // from the module.
    CK_RV rv = f->C_GetSessionInfo(m_hSession, &session);
    if (rv != CKR_OK) return rv;
    CK_TOKEN_INFO token{};
    rv = f->C_GetTokenInfo(session.slotID, &token);
    if (rv == CKR_OK) flags = token.flags;
    return rv;
}

bool Session::LoggedIn() {
    CK_FUNCTION_LIST* f = m_dll ? m_dll->Functions() : nullptr;
    if (f == nullptr || f->C_GetSessionInfo == nullptr) return false;
    CK_SESSION_INFO info{};
    if (f->C_GetSessionInfo(m_hSession, &info) != CKR_OK) return false;
    // The two public states are absent and give false; a security officer's login counts as logged
    // in too.
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
           info.state == CKS_RW_SO_FUNCTIONS;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
