/*
 * Turns a token's login state into at most one login, by PIN pad or typed PIN, and presents an
 * empty PIN when the settings ask for it.
 */
#include "provider/TokenLogin.h"

#include "codec/SecretText.h"

namespace TokenLogin {
TokenResult Ask(const TokenSettings& settings, TokenBackend& backend, const std::string& subject,
                int32_t& triesLeft) {
    triesLeft = -1;
    TokenLoginState state;
    const bool known = backend.LoginState(state).ok();
    // On this path triesLeft stays -1, whatever the token answers.
    if (state.pinPad) return backend.LoginOnPinPad();
    PinQuestion q;
    q.subject = subject;
    // If the state could not be read, the question keeps its own -1.
    if (known) q.triesLeft = state.triesLeft;
    SecretText pin;
    if (!settings.askPin || !settings.askPin(q, pin))
        return TokenResult::Of(TokenStatus::NotLoggedIn, backend.NotLoggedInCode());
    return backend.Login(pin, triesLeft);
}

void PresentEmptyIfSet(const TokenSettings& settings, TokenBackend& backend) {
    if (settings.presentEmptyPin) backend.PresentEmptyPin();
}
}  // namespace TokenLogin
