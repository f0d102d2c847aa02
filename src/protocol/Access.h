#pragma once
// Which web origins may use a key, and the dialogs that ask the person at the
// desktop: consent for an origin, and the token's PIN.
#include <functional>
#include <string>
#include <vector>

// access.ask, access.origins, and the settings file whose folder holds the
// per-user list of origins always allowed ("allowed-origins", mode 0600).
void SetAccessPolicy(bool ask, const std::vector<std::string>& origins,
                     const std::string& settingsPath);
// pin.program: the pinentry program for both dialogs; empty: never ask.
void SetPinProgram(const std::string& program);

namespace Access {
// True when `origin` may do `what` ("sign data with the certificate ..."):
// asking is off, the origin is listed or was allowed for good, or the person
// allows it now. A refusal leaves a log line saying why.
// `what` is only worked out when the person is asked.
bool Allowed(const std::string& origin, const std::function<std::string()>& what);
// "https://a.example" against "https://a.example" or "https://*.example".
bool OriginMatches(const std::string& pattern, const std::string& origin);
// The file of origins allowed for good; empty before SetAccessPolicy.
const std::string& AllowedFile();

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
}  // namespace Access
