#pragma once
// What a page asked for in one HTTP request: a command by POST (the body)
// or by GET (the encrypted "str" parameter, answered inside the page's
// "jsoncallback"), the status page, or nothing the service answers but with
// its refusal. Worked out once the request is framed, before any command
// runs, so that the loop knows which token a command would reach.
#include <map>
#include <string>

#include "front/CHttpRequestAuthenticator.h"
#include "front/HttpRequest.h"
#include "protocol/SealgateEntry.h"

struct PageRequest {
    enum class Kind { Refusal, StatusPage, Get, Post };
    Kind kind = Kind::Refusal;
    std::string command;   // the envelope text of a Get or Post
    std::string callback;  // the GET reply's function name
    std::string origin = "null";
    std::string note;  // why it was refused, or "status page", for the log
    // What the loop needs to know of the command: read once, when it is queued.
    CommandAddress address;

    // Overwrites the command, which may hold a PIN, and frees it.
    void Wipe();
};

// Reads `request` as a page's request; an encrypted GET command is read with `secrets`.
PageRequest InterpretRequest(const HttpRequest& request, const RequestSecrets& secrets);

// Whether `host` (a Host header value) names this computer's loopback
// service: 127.0.0.1, [::1] or localhost (any case), each with or without a
// port. Any other name may be one a page's site made resolve to 127.0.0.1.
bool IsLoopbackHost(const std::string& host);

// The web origin of a request: Origin, else the Referer's origin, else "null".
std::string OriginOf(const HttpRequest& request);

// The parameters of a GET target. Decoding comes before splitting, and the
// "str" parameter, when it is the encrypted form, is replaced by the
// command it carries (decrypted with `secrets`, which must outlive this object).
class GetParameters {
public:
    explicit GetParameters(const RequestSecrets& secrets) : m_secrets(secrets) {}

    // 0 no "?", -1 "str" is not JSON (kept), 1 "str" replaced by its decrypted content.
    int Parse(const std::string& target);
    std::string Get(const std::string& name) const;
    // Whether the target named `name` (even with an empty value).
    bool Has(const std::string& name) const { return m_values.count(name) != 0; }
    // Overwrites every value and empties the list.
    void Wipe();

private:
    const RequestSecrets& m_secrets;
    std::map<std::string, std::string> m_values;
};

// True when `name` may stand before the reply of a GET request: a
// JavaScript name path (identifiers of [A-Za-z_$][A-Za-z0-9_$]* joined by
// dots, as jQuery's "jQuery123_456" or "app.cb"), at most 128 characters.
// Anything else could run as script in the page and is refused.
bool IsCallbackName(const std::string& name);
