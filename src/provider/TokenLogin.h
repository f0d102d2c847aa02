#pragma once
// Logging in to a token with a PIN the person typed. Nothing here guesses a
// PIN: when a token answers "not logged in", the PIN comes from the asker
// that the request layer installs (a PIN dialog naming the web origin), the
// login is made, and the caller repeats its call once.
#include <functional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "skf/SKFAPI.h"

class CSKFProvider;
class SecretText;
namespace tarvex {
namespace crypto {
namespace pkcs11 {
class Session;
}
}  // namespace crypto
}  // namespace tarvex

// What the person is told when asked for a PIN.
struct PinQuestion {
    std::string subject;  // the certificate's (or the new key's) common name
    long triesLeft = -1;  // -1 when the token does not say
};

// Fills `pin` and returns true when the person typed one; false when they
// cancelled or no dialog could be shown.
using PinAsker = std::function<bool(const PinQuestion&, SecretText& pin)>;

namespace TokenLogin {
void SetAsker(PinAsker asker);
// pin.present_empty: present the empty user PIN before each key use, for
// tokens that are set up with an empty PIN and depend on it.
void SetPresentEmpty(bool present);
bool PresentEmpty();

// SKF: asks for the PIN and presents it to the back end's open application.
// SAR_OK, the token's code for a wrong or locked PIN, or
// SAR_USER_NOT_LOGGED_IN when no PIN was typed.
ULONG Skf(CSKFProvider& skf, const std::string& subject);
// Presents the empty user PIN when the setting says so.
void SkfPresentEmpty(CSKFProvider& skf);

// PKCS#11: whether a failed call `rv` on `session` wants a login. Besides
// CKR_USER_NOT_LOGGED_IN, a token that requires a login and is not logged in
// hides its private keys, so any failure there counts.
bool Pkcs11Wants(tarvex::crypto::pkcs11::Session& session, CK_RV rv);
// Logs in: a PIN pad with no PIN, else with the PIN the person types.
// CKR_OK, the module's code, or CKR_USER_NOT_LOGGED_IN when no PIN was typed.
CK_RV Pkcs11(tarvex::crypto::pkcs11::Session& session, const std::string& subject);
}  // namespace TokenLogin
