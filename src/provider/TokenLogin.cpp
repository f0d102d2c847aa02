#include "provider/TokenLogin.h"

#include "codec/SecretText.h"
#include "pkcs11/Session.h"
#include "skf/CSKFProvider.h"

namespace {
PinAsker& asker() {
    static PinAsker a;
    return a;
}
bool g_presentEmpty = false;

bool ask(const PinQuestion& q, SecretText& pin) { return asker() && asker()(q, pin); }
}  // namespace

namespace TokenLogin {
void SetAsker(PinAsker a) { asker() = std::move(a); }
void SetPresentEmpty(bool present) { g_presentEmpty = present; }
bool PresentEmpty() { return g_presentEmpty; }

ULONG Skf(CSKFProvider& skf, const std::string& subject) {
    PinQuestion q;
    q.subject = subject;
    ULONG left = 0;
    if (skf.UserPinTries(left) == SAR_OK) q.triesLeft = static_cast<long>(left);
    SecretText pin;
    if (!ask(q, pin)) return SAR_USER_NOT_LOGGED_IN;
    ULONG retry = 0;
    return skf.VerifyPin(USER_TYPE, pin.c_str(), retry);
}

void SkfPresentEmpty(CSKFProvider& skf) {
    if (!g_presentEmpty) return;
    ULONG retry = 0;
    skf.VerifyPin(USER_TYPE, "", retry);
}

bool Pkcs11Wants(tarvex::crypto::pkcs11::Session& session, CK_RV rv) {
    if (rv == CKR_OK) return false;
    if (rv == CKR_USER_NOT_LOGGED_IN) return true;
    CK_FLAGS flags = 0;
    return session.TokenFlags(flags) == CKR_OK && (flags & CKF_LOGIN_REQUIRED) &&
           !session.LoggedIn();
}

CK_RV Pkcs11(tarvex::crypto::pkcs11::Session& session, const std::string& subject) {
    CK_FLAGS flags = 0;
    session.TokenFlags(flags);
    if (flags & CKF_PROTECTED_AUTHENTICATION_PATH) return session.Login(nullptr, 0);
    PinQuestion q;
    q.subject = subject;
    // PKCS#11 tells only the last try and the lock, not the count.
    if (flags & CKF_USER_PIN_LOCKED) q.triesLeft = 0;
    else if (flags & CKF_USER_PIN_FINAL_TRY) q.triesLeft = 1;
    SecretText pin;
    if (!ask(q, pin)) return CKR_USER_NOT_LOGGED_IN;
    return session.Login(pin.c_str(), pin.size());
}
}  // namespace TokenLogin
