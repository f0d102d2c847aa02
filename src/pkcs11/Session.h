#pragma once
// An open session on a PKCS#11 token.
#include <memory>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace sealgate {
namespace crypto {
namespace pkcs11 {

class Cert;
class Pkcs11Dll;

// Session is one C_OpenSession handle. Sessions are shared: Slot::OpenSession
// hands one out as a std::shared_ptr, and every Cert listed through it holds
// a reference, so the session outlives the certificates that use it. Nothing
// closes a session on its own; whoever owns the enumeration calls Close()
// once no certificate needs it any more (use_count() tells).
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(CK_SESSION_HANDLE hSession, Pkcs11Dll* dll);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_SESSION_HANDLE GetHandle() const { return m_hSession; }
    Pkcs11Dll* GetDll() const { return m_dll; }

    // GetAllCert appends one Cert for each certificate object on the token, in
    // the order the module returns them. The certificates share this session,
    // which must be owned by a std::shared_ptr (CKR_FUNCTION_FAILED if not).
    // Returns the code of C_FindObjectsInit when that fails, else that of
    // C_FindObjectsFinal.
    CK_RV GetAllCert(std::vector<std::unique_ptr<Cert>>& certs);

    // Close calls C_CloseSession once; later calls answer CKR_OK. The module's
    // code is returned, and the handle counts as closed either way.
    CK_RV Close();

    // Login logs the user in with |pin| of |len| bytes (C_Login CKU_USER); a
    // null |pin| lets a PIN pad ask. CKR_USER_ALREADY_LOGGED_IN counts as
    // CKR_OK. The login holds for every session of the token.
    CK_RV Login(const char* pin, CK_ULONG len);
    // TokenFlags reads the flags of the token this session is open on.
    CK_RV TokenFlags(CK_FLAGS& flags);
    // LoggedIn tells whether the user is logged in on this session's token.
    bool LoggedIn();
    bool IsOpen() const { return m_bOpen; }

private:
    CK_SESSION_HANDLE m_hSession;
    Pkcs11Dll* m_dll;  // not owned
    bool m_bOpen = true;
};

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
