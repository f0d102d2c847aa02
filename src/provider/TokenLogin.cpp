#include "provider/TokenLogin.h"

#include "codec/SecretText.h"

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

TokenResult Ask(TokenBackend& backend, const std::string& subject, int32_t& triesLeft) {
    triesLeft = -1;
    TokenLoginState state;
    const bool known = backend.LoginState(state).ok();
    if (state.pinPad) return backend.LoginOnPinPad();
    PinQuestion q;
    q.subject = subject;
    if (known) q.triesLeft = state.triesLeft;
    SecretText pin;
    if (!ask(q, pin)) return TokenResult::Of(TokenStatus::NotLoggedIn, backend.NotLoggedInCode());
    return backend.Login(pin, triesLeft);
}

void PresentEmptyIfSet(TokenBackend& backend) {
    if (g_presentEmpty) backend.PresentEmptyPin();
}
}  // namespace TokenLogin
