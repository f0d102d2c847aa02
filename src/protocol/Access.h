#pragma once
// Which web origins may use a key, and the dialogs that ask the person at the
// desktop: consent for an origin, and the token's PIN.
#include <functional>
#include <string>
#include <vector>

#include "protocol/PageSettings.h"

namespace Access {
// What a page asks to do; a Deny is remembered per origin and action.
enum class Action { kSeeCertificates, kSign, kDecrypt, kLogIn, kGenerateKey, kImport, kDelete };

// How long a Deny is answered without asking again, and how many dialogs
// (consent and PIN) one origin may raise in that time.
constexpr int kDenySeconds = 60;
constexpr int kDialogsPerMinute = 10;

// True when `origin` may do `action` under `settings` (`what` says it in
// words: "sign data with the certificate ..."): asking is off, the origin is listed or was
// allowed for good, or the person allows it now. Seeing the certificates,
// once allowed, stays allowed for the origin while the process runs ("null"
// excepted: every local file is "null"). A
// refusal leaves a log line saying why. `what` is only worked out when the
// person is asked.
bool Allowed(const PageSettings& settings, const std::string& origin, Action action,
             const std::function<std::string()>& what);
// "https://a.example" against "https://a.example" or "https://*.example".
bool OriginMatches(const std::string& pattern, const std::string& origin);
// One or more DNS labels (letters, digits, "-") separated by dots.
bool IsDnsLabels(const std::string& text);
// The file of origins allowed for good that belongs to the settings file
// `settingsPath`: "allowed-origins" in its folder.
std::string AllowedFileBeside(const std::string& settingsPath);
// Whether a PIN dialog can be shown at all (pin.program is set).
bool CanAskForPin(const PageSettings& settings);
// The PIN dialog of `program` (pin.program; empty: none is shown), naming
// the origin of the request being served, for the token settings. An empty
// answer counts as a PIN only when `presentEmpty` (pin.present_empty).
PinAsker PinDialog(const std::string& program, bool presentEmpty);

// The origin of the request being served, for the PIN dialog; "null" outside one.
class CurrentOrigin {
public:
    explicit CurrentOrigin(const std::string& origin);
    ~CurrentOrigin();
    CurrentOrigin(const CurrentOrigin&) = delete;
    CurrentOrigin& operator=(const CurrentOrigin&) = delete;

private:
    std::string m_previous;
};

// Wrong PINs that a page sent itself (setPin), per origin: from the second
// one in a row, the origin waits 2, 4, 8 ... seconds (at most five minutes)
// before its next PIN is presented. The dialog's PIN is not counted.
namespace PagePin {
// Seconds the origin must still wait; 0 when its PIN may be presented now.
long SecondsToWait(const std::string& origin);
// The token's answer to a PIN the origin sent: `wrong` doubles the wait,
// a PIN the token took ends it.
void Note(const std::string& origin, bool wrong);
}  // namespace PagePin
}  // namespace Access
