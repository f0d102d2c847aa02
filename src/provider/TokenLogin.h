#pragma once
// Logging in to a token with a PIN the person typed. Nothing here guesses a
// PIN: when a token answers "not logged in", the PIN comes from the asker
// of the token settings (a PIN dialog naming the web origin, offered by the
// request layer), the login is made, and the caller repeats its call once.
#include <string>

#include "provider/TokenSettings.h"
#include "token/TokenBackend.h"

namespace TokenLogin {
// Logs in to the back end's token: on its PIN pad when it has one, else
// with the PIN the person types. Ok, the token's result for a wrong or
// locked PIN (`triesLeft` set when the token says, else -1), or NotLoggedIn
// with the token's own code when no PIN was typed.
TokenResult Ask(const TokenSettings& settings, TokenBackend& backend, const std::string& subject,
                int32_t& triesLeft);
// Presents the empty user PIN when the setting says so (SKF tokens only).
void PresentEmptyIfSet(const TokenSettings& settings, TokenBackend& backend);

// Runs `call` and, when it answers NotLoggedIn, asks for the PIN (naming
// `subject()`, read only then) and runs it once more. A failed login is put
// in `login` (else Ok) and answered.
template <typename Subject, typename Call>
TokenResult WithLogin(const TokenSettings& settings, TokenBackend& backend, Subject subject,
                      TokenResult& login, Call call) {
    login = TokenResult::Ok();
    TokenResult rv = call();
    if (rv.status != TokenStatus::NotLoggedIn) return rv;
    int32_t triesLeft = -1;
    login = Ask(settings, backend, subject(), triesLeft);
    return login.ok() ? call() : login;
}
}  // namespace TokenLogin
