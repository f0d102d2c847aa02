/*
 * Turns a parsed HTTP request into a page request: its origin, its kind, and either the command to
 * run or a note that says why there is none. InterpretRequest applies the Host rule before
 * anything else. A GET command then comes from the query, where GetParameters splits the fields
 * and decrypts "str"; a POST command is the body as sent.
 */
#include "front/PageRequest.h"

#include <cctype>
#include <exception>

#include "front/CHttpRequestAuthenticator.h"
#include "front/CHttpUrl.h"
#include "protocol/JsonText.h"
#include "protocol/RequestContext.h"

namespace {
std::string lowerCase(const std::string& text) {
    std::string out;
    // tolower is undefined for negative values, so bytes of 0x80 and above have to pass through
    // unsigned char.
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether the request's Accept header asks for an HTML page.
bool acceptsHtml(const std::string& accept) {
    return lowerCase(accept).find("text/html") != std::string::npos;
}

// Host for the log: printable, short.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 64)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    return out;
}

// The Host rule: exactly one Host field naming the loopback service; an
// HTTP/1.0 request may leave it out.
bool hostAccepted(const HttpRequest& request, std::string& note) {
    size_t count = request.HeaderCount("Host");
    if (count == 0 && request.version == "HTTP/1.0") return true;
    if (count == 0) note = "refused: no Host";
    else if (count > 1) note = "refused: Host more than once";
    else if (!IsLoopbackHost(request.Header("Host")))
        note = "refused: Host " + shown(request.Header("Host")) + " is not this computer";
    // An empty note is what means accepted, so the caller has to pass one that is empty.
    return note.empty();
}
}  // namespace

void PageRequest::Wipe() { WipeString(command); }

bool IsLoopbackHost(const std::string& host) {
    const std::string lower = lowerCase(host);
    // No name here begins another, so the first match decides. "localhost:8080" leaves ":8080", a
    // colon and one to five digits, and is accepted; "localhost.x" leaves ".x" and is not.
    for (const char* name : {"127.0.0.1", "[::1]", "localhost"}) {
        const std::string n = name;
        if (lower.compare(0, n.size(), n) != 0) continue;
        if (lower.size() == n.size()) return true;
        const std::string port = lower.substr(n.size());
        return port.size() >= 2 && port.size() <= 6 && port[0] == ':' &&
               port.find_first_not_of("0123456789", 1) == std::string::npos;
    }
    return false;
}

std::string OriginOf(const HttpRequest& request) {
    // Origin wins over Referer, which counts only when Origin is absent or empty. The text "null"
    // stands for no usable origin.
    std::string origin = request.Header("Origin");
    if (!origin.empty()) {
        // Browsers send the serialized origin; anything with a path or blanks is not one.
        for (char c : origin) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7f) return "null";
        }
        return origin;
    }
    std::string referer = request.Header("Referer");
    return referer.empty() ? std::string("null") : originOfReferer(referer);
}

PageRequest InterpretRequest(const HttpRequest& request, const RequestSecrets& secrets) {
    PageRequest page;
    // Set before the Host check, so that a refused request carries its origin too.
    page.origin = OriginOf(request);
    if (!hostAccepted(request, page.note)) return page;
    if (request.method == "GET") {
        GetParameters parameters(secrets);
        parameters.Parse(request.target);
        page.callback = parameters.Get("jsoncallback");
        // A valid callback name makes this a command even when "str" is missing; the command is
        // then empty. The status page needs both parameters to be absent, so a misspelt callback
        // name is refused instead of showing a page.
        if (IsCallbackName(page.callback)) {
            page.kind = PageRequest::Kind::Get;
            page.command = parameters.Get("str");
        } else if (!parameters.Has("jsoncallback") && !parameters.Has("str") &&
                   acceptsHtml(request.Header("Accept"))) {
            page.kind = PageRequest::Kind::StatusPage;
            page.note = "status page";
        } else {
            page.note = page.callback.empty() ? "refused: GET without jsoncallback"
                                              : "refused: jsoncallback is not a name";
        }
        // The callback and the command are already copied into the page, so the parameters can be
        // overwritten here.
        parameters.Wipe();
    } else if (request.method == "POST") {
        if (request.body.empty()) {
            page.note = "refused: POST without a body";
        } else {
            page.kind = PageRequest::Kind::Post;
            page.command = request.body;
        }
    } else {
        // A parsed method holds only token characters, so it needs no masking, just a cut to 16.
        page.note = "refused: method " + request.method.substr(0, 16);
    }
    return page;
}

std::string GetParameters::Get(const std::string& name) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? std::string() : it->second;
}

void GetParameters::Wipe() {
    // clear() frees the values without overwriting them, so each is wiped first.
    for (auto& entry : m_values) WipeString(entry.second);
    m_values.clear();
}

// Returns 0 without a query, -1 when "str" is not strict JSON, and 1 once the decryption step has
// run, whatever it gave. After -1, "str" stays as it was decoded from the URL.
int GetParameters::Parse(const std::string& target) {
    // Decoding comes before splitting: an encoded "&" or "=" separates too.
    std::string decoded = CHttpUrl().DecodeUrl(target);
    size_t q = decoded.find('?');
    if (q == std::string::npos) {
        WipeString(decoded);
        return 0;
    }

    for (size_t pos = q + 1;;) {
        size_t amp = decoded.find('&', pos);
        std::string piece =
            decoded.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        // Only the first "=" splits, so "a=b=c" stores "b=c" under "a". A repeated name keeps its
        // last value.
        size_t eq = piece.find('=');
        if (eq == std::string::npos) break;  // this piece and all later ones are ignored
        m_values[piece.substr(0, eq)] = piece.substr(eq + 1);
        WipeString(piece);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    WipeString(decoded);

    auto strIt = m_values.find("str");
    const std::string str = strIt == m_values.end() ? std::string() : strIt->second;
    Json::Value form;
    try {
        if (!sgParseStrict(str, form)) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    auto member = [&form](const char* name) -> std::string {
        // JsonCpp does not allow a lookup by name on an array, number or text, so the type is
        // checked first. A missing member comes back as null and reads as empty.
        if (!form.isObject()) return std::string();
        const Json::Value& v = form[name];
        // Only texts count; any other member type reads as empty.
        return v.isString() ? v.asString() : std::string();
    };
    CHttpRequestAuthenticator auth(m_secrets);
    auth.InitAuthenticaor(member("rankey"), member("datab"), member("datac"));
    // Starts empty, so if Decrypt writes nothing the command becomes empty and the encrypted form
    // is not passed on.
    std::string plain;
    auth.Decrypt(plain);
    auth.ResetAuthenticaor();
    WipeString(m_values["str"]);
    m_values["str"] = std::move(plain);
    return 1;
}

// Accepts identifiers joined by dots: "a.b1" passes, while ".a", "a..b" and "1a" fail inside the
// loop.
bool IsCallbackName(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    bool start = true;  // at the first character of an identifier
    for (char c : name) {
        const bool letter =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (start) return false;
            start = true;
        } else if (letter || (digit && !start)) {
            start = false;
        } else {
            return false;
        }
    }
    // A name that ends in a dot, such as "a.", is still waiting for an identifier and fails here.
    return !start;
}
