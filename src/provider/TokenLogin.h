#pragma once
// Logging in to a token with a PIN the person typed. Nothing here guesses a
// PIN: when a token answers "not logged in", the PIN comes from the asker
// that the request layer installs (a PIN dialog naming the web origin), the
// login is made, and the caller repeats its call once.
#include <functional>
#include <string>

#include "token/TokenBackend.h"

class SecretText;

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

// Logs in to the back end's token: on its PIN pad when it has one, else
// with the PIN the person types. Ok, the token's result for a wrong or
// locked PIN (`triesLeft` set when the token says, else -1), or NotLoggedIn
// with the token's own code when no PIN was typed.
TokenResult Ask(TokenBackend& backend, const std::string& subject, int32_t& triesLeft);
// Presents the empty user PIN when the setting says so (SKF tokens only).
void PresentEmptyIfSet(TokenBackend& backend);

// Runs `call` and, when it answers NotLoggedIn, asks for the PIN and runs
// it once more. A failed login is put in `login` (else Ok) and answered.
template <typename Call>
TokenResult WithLogin(TokenBackend& backend, const std::string& subject, TokenResult& login,
                      Call call) {
    login = TokenResult::Ok();
    TokenResult rv = call();
    if (rv.status != TokenStatus::NotLoggedIn) return rv;
    int32_t triesLeft = -1;
    login = Ask(backend, subject, triesLeft);
    return login.ok() ? call() : login;
}
}  // namespace TokenLogin
