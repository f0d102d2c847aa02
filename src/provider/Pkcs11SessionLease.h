#pragma once
#include <functional>
#include <memory>

#include "pkcs11/Session.h"

// Holds a PKCS#11 session open for as long as the provider or any
// certificate listed through it needs it; the last holder closes it, so
// repeated certificate lists never run the token out of sessions.
struct Pkcs11SessionLease {
    explicit Pkcs11SessionLease(std::shared_ptr<tarvex::crypto::pkcs11::Session> s)
        : session(std::move(s)) {}
    ~Pkcs11SessionLease() {
        if (session) session->Close();
    }
    Pkcs11SessionLease(const Pkcs11SessionLease&) = delete;
    Pkcs11SessionLease& operator=(const Pkcs11SessionLease&) = delete;

    std::shared_ptr<tarvex::crypto::pkcs11::Session> session;
    // Opens a new session on the same slot, for certificates whose session
    // died with the token (empty: none can be opened).
    std::function<CK_RV(std::shared_ptr<tarvex::crypto::pkcs11::Session>&)> reopen;
};

// True for the codes with which a module says the token or the session is gone.
inline bool IsPkcs11RemovalCode(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}
