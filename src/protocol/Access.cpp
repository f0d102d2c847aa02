#include "protocol/Access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "codec/SecretText.h"
#include "protocol/Pinentry.h"
#include "provider/TokenLogin.h"

namespace {
bool g_ask = true;
std::vector<std::string> g_origins;
std::string g_allowedFile;
std::string g_program = "pinentry";
std::string g_origin = "null";

void logLine(const std::string& text) {
    std::fprintf(stderr, "sealgate-service: %s\n", text.c_str());
}

bool rememberedAllowed(const std::string& origin) {
    std::ifstream in(g_allowedFile);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty() && line[0] != '#' && line == origin) return true;
    }
    return false;
}

bool remember(const std::string& origin) {
    if (g_allowedFile.empty()) return false;
    int fd = open(g_allowedFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    const std::string line = origin + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

// The PIN dialog, naming the origin, the certificate and the tries left.
bool askPin(const PinQuestion& q, SecretText& pin) {
    if (g_program.empty()) {
        logLine("no PIN dialog for " + g_origin + ": pin.program is empty");
        return false;
    }
    Pinentry dialog(g_program);
    if (!dialog.start()) {
        logLine("no PIN dialog for " + g_origin + ": " + dialog.error());
        return false;
    }
    std::string desc = "The web page " + g_origin + " wants to use the key of \"" +
                       (q.subject.empty() ? std::string("your token") : q.subject) +
                       "\".\n\nEnter the token's user PIN";
    if (q.triesLeft == 1) desc += " (last try before it locks)";
    else if (q.triesLeft >= 0) desc += " (" + std::to_string(q.triesLeft) + " tries left)";
    desc += ".";
    dialog.set("SETTITLE", "sealgate: token PIN");
    dialog.set("SETDESC", desc);
    dialog.set("SETPROMPT", "PIN:");
    dialog.set("SETOK", "Log in");
    dialog.set("SETCANCEL", "Cancel");
    Pinentry::Answer a = dialog.getPin(pin);
    if (a == Pinentry::kFailed)
        logLine("PIN dialog for " + g_origin + " failed: " + dialog.error());
    return a == Pinentry::kOk;
}
}  // namespace

void SetAccessPolicy(bool ask, const std::vector<std::string>& origins,
                     const std::string& settingsPath) {
    g_ask = ask;
    g_origins = origins;
    size_t slash = settingsPath.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : settingsPath.substr(0, slash);
    g_allowedFile =
        (dir.empty() ? std::string("/") : dir) + (dir.empty() ? "" : "/") + "allowed-origins";
}

void SetPinProgram(const std::string& program) {
    g_program = program;
    TokenLogin::SetAsker(askPin);
}

namespace Access {
const std::string& AllowedFile() { return g_allowedFile; }

bool OriginMatches(const std::string& pattern, const std::string& origin) {
    if (pattern == origin) return true;
    size_t star = pattern.find("://*.");
    if (star == std::string::npos) return false;
    const std::string scheme = pattern.substr(0, star + 3);  // "https://"
    const std::string suffix = pattern.substr(star + 4);     // ".example.cn[:port]"
    if (origin.compare(0, scheme.size(), scheme) != 0 ||
        origin.size() <= scheme.size() + suffix.size())
        return false;
    if (origin.compare(origin.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    // What the star stands for: one or more labels, no port, no user.
    const std::string labels =
        origin.substr(scheme.size(), origin.size() - scheme.size() - suffix.size());
    return labels.find_first_of(":/@") == std::string::npos;
}

bool Allowed(const std::string& origin, const std::function<std::string()>& what) {
    if (!g_ask) return true;
    for (const std::string& pattern : g_origins)
        if (OriginMatches(pattern, origin)) return true;
    // "null" (a local file, a sandboxed frame) is never allowed for good.
    const bool lasting = origin != "null";
    if (lasting && rememberedAllowed(origin)) return true;

    if (g_program.empty()) {
        logLine(origin +
                " refused: it is not allowed and pin.program is empty, so nobody can be asked");
        return false;
    }
    Pinentry dialog(g_program);
    if (!dialog.start()) {
        logLine(origin +
                " refused: it is not allowed and no dialog could be shown: " + dialog.error());
        return false;
    }
    dialog.set("SETTITLE", "sealgate: a web page wants to use your token");
    dialog.set("SETDESC", "The web page " + origin + " wants to " + what() + ".\n\nAllow it?");
    dialog.set("SETOK", "Allow once");
    if (lasting) dialog.set("SETNOTOK", "Always allow");
    dialog.set("SETCANCEL", "Deny");
    switch (dialog.confirm()) {
        case Pinentry::kOk: return true;
        case Pinentry::kNotOk:
            if (lasting && !remember(origin)) logLine("could not write " + g_allowedFile);
            return true;
        case Pinentry::kCancelled: logLine(origin + " refused: the person denied it"); return false;
        default: logLine(origin + " refused: the dialog failed: " + dialog.error()); return false;
    }
}

CurrentOrigin::CurrentOrigin(const std::string& origin) : m_previous(g_origin) {
    g_origin = origin;
}
CurrentOrigin::~CurrentOrigin() { g_origin = m_previous; }
}  // namespace Access
