#include "protocol/Access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "codec/SecretText.h"
#include "protocol/DialogText.h"
#include "protocol/Pinentry.h"

namespace {
using Clock = std::chrono::steady_clock;

// The origin of the command this thread runs (commands run on several threads).
thread_local std::string g_origin = "null";

// What this process remembers of each origin: the certificates it may see,
// the actions it was denied (until when), the dialogs it raised in the last
// minute, and the wrong PINs it sent.
struct OriginState {
    bool seesCertificates = false;
    std::map<Access::Action, Clock::time_point> deniedUntil;
    std::deque<Clock::time_point> dialogs;
    int wrongPins = 0;
    Clock::time_point pinWaitUntil;
};
std::map<std::string, OriginState> g_state;
// Guards g_state. Never held while a dialog is open: a dialog waits for a
// person, and other pages' commands go on meanwhile.
std::mutex g_stateLock;
// Beyond this many origins, those with nothing still running are forgotten.
const size_t kRememberedOrigins = 4096;

OriginState& stateOf(const std::string& origin) {
    if (g_state.size() >= kRememberedOrigins && !g_state.count(origin)) {
        const Clock::time_point now = Clock::now();
        for (auto it = g_state.begin(); it != g_state.end();) {
            const OriginState& s = it->second;
            bool live = s.seesCertificates || s.pinWaitUntil > now ||
                        (!s.dialogs.empty() && s.dialogs.back() + std::chrono::minutes(1) > now);
            for (const auto& denied : s.deniedUntil) live = live || denied.second > now;
            it = live ? std::next(it) : g_state.erase(it);
        }
    }
    return g_state[origin];
}

void logLine(const std::string& text) {
    std::fprintf(stderr, "sealgate-service: %s\n", text.c_str());
}

// Counts a dialog `origin` is about to raise; false (and a log line) when it
// has raised kDialogsPerMinute in the last minute already. Called with
// g_stateLock held.
bool mayRaiseDialogLocked(const std::string& origin, const char* which) {
    std::deque<Clock::time_point>& dialogs = stateOf(origin).dialogs;
    const Clock::time_point now = Clock::now();
    while (!dialogs.empty() && dialogs.front() + std::chrono::minutes(1) <= now)
        dialogs.pop_front();
    if (dialogs.size() >= static_cast<size_t>(Access::kDialogsPerMinute)) {
        logLine(origin + " refused: no " + which + " dialog, it raised " +
                std::to_string(Access::kDialogsPerMinute) + " in the last minute");
        return false;
    }
    dialogs.push_back(now);
    return true;
}

bool mayRaiseDialog(const std::string& origin, const char* which) {
    std::lock_guard<std::mutex> lock(g_stateLock);
    return mayRaiseDialogLocked(origin, which);
}

bool rememberedAllowed(const std::string& file, const std::string& origin) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty() && line[0] != '#' && line == origin) return true;
    }
    return false;
}

bool remember(const std::string& file, const std::string& origin) {
    if (file.empty()) return false;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    const std::string line = origin + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

// The PIN dialog, naming the origin, the certificate and the tries left.
bool askPin(const std::string& program, bool presentEmpty, const PinQuestion& q, SecretText& pin) {
    if (program.empty()) {
        logLine("no PIN dialog for " + g_origin + ": pin.program is empty");
        return false;
    }
    if (!mayRaiseDialog(g_origin, "PIN")) return false;
    Pinentry dialog(program);
    if (!dialog.start()) {
        logLine("no PIN dialog for " + g_origin + ": " + dialog.error());
        return false;
    }
    std::string desc = DialogText::PageName(g_origin) + " wants to use " +
                       (q.subject.empty() ? std::string("a key on your token")
                                          : "the key of " + DialogText::Quoted(q.subject)) +
                       ".\n\nEnter the token's user PIN";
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
    if (a == Pinentry::kOk && pin.empty() && !presentEmpty) {
        // Enter on an empty field is no PIN: nothing is presented.
        logLine("PIN dialog for " + g_origin + " left empty: taken as Cancel");
        return false;
    }
    return a == Pinentry::kOk;
}
}  // namespace

namespace Access {
std::string AllowedFileBeside(const std::string& settingsPath) {
    size_t slash = settingsPath.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : settingsPath.substr(0, slash);
    return (dir.empty() ? std::string("/") : dir) + (dir.empty() ? "" : "/") + "allowed-origins";
}

bool CanAskForPin(const PageSettings& settings) { return !settings.pinProgram.empty(); }

PinAsker PinDialog(const std::string& program, bool presentEmpty) {
    return [program, presentEmpty](const PinQuestion& q, SecretText& pin) {
        return askPin(program, presentEmpty, q, pin);
    };
}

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
    // What the star stands for: one or more DNS labels (letters, digits and
    // "-", separated by dots), so no port, user, path or fragment.
    const std::string labels =
        origin.substr(scheme.size(), origin.size() - scheme.size() - suffix.size());
    return IsDnsLabels(labels);
}

bool IsDnsLabels(const std::string& text) {
    bool labelStart = true;
    for (char c : text) {
        if (c == '.') {
            if (labelStart) return false;  // empty label
            labelStart = true;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        labelStart = false;
    }
    return !labelStart;
}

bool Allowed(const PageSettings& settings, const std::string& origin, Action action,
             const std::function<std::string()>& what) {
    if (!settings.ask) return true;
    for (const std::string& pattern : settings.origins)
        if (OriginMatches(pattern, origin)) return true;
    // "null" (a local file, a sandboxed frame) is never allowed for good.
    const bool lasting = origin != "null";
    if (lasting && rememberedAllowed(settings.allowedFile, origin)) return true;
    {
        std::lock_guard<std::mutex> lock(g_stateLock);
        OriginState& state = stateOf(origin);
        if (action == Action::kSeeCertificates && state.seesCertificates) return true;

        auto denied = state.deniedUntil.find(action);
        if (denied != state.deniedUntil.end()) {
            if (denied->second > Clock::now()) {
                logLine(origin + " refused: the person denied it less than a minute ago");
                return false;
            }
            state.deniedUntil.erase(denied);
        }
        if (settings.pinProgram.empty()) {
            logLine(origin +
                    " refused: it is not allowed and pin.program is empty, so nobody can be asked");
            return false;
        }
        if (!mayRaiseDialogLocked(origin, "consent")) return false;
    }
    Pinentry dialog(settings.pinProgram);
    if (!dialog.start()) {
        logLine(origin +
                " refused: it is not allowed and no dialog could be shown: " + dialog.error());
        return false;
    }
    dialog.set("SETTITLE", "sealgate: a web page wants to use your token");
    dialog.set("SETDESC", DialogText::PageName(origin) + " wants to " + what() + ".\n\nAllow it?");
    dialog.set("SETOK", "Allow once");
    if (lasting) dialog.set("SETNOTOK", "Always allow");
    dialog.set("SETCANCEL", "Deny");
    switch (dialog.confirm()) {
        case Pinentry::kOk: break;
        case Pinentry::kNotOk:
            if (lasting && !remember(settings.allowedFile, origin))
                logLine("could not write " + settings.allowedFile);
            break;
        case Pinentry::kCancelled:
            logLine(origin + " refused: the person denied it");
            {
                // Asked again only after a minute: a page cannot keep the dialog up.
                std::lock_guard<std::mutex> lock(g_stateLock);
                stateOf(origin).deniedUntil[action] =
                    Clock::now() + std::chrono::seconds(kDenySeconds);
            }
            return false;
        default: logLine(origin + " refused: the dialog failed: " + dialog.error()); return false;
    }
    // Every local file is "null": each of them is asked.
    if (action == Action::kSeeCertificates && lasting) {
        std::lock_guard<std::mutex> lock(g_stateLock);
        stateOf(origin).seesCertificates = true;
    }
    return true;
}

CurrentOrigin::CurrentOrigin(const std::string& origin) : m_previous(g_origin) {
    g_origin = origin;
}
CurrentOrigin::~CurrentOrigin() { g_origin = m_previous; }

namespace PagePin {
long SecondsToWait(const std::string& origin) {
    std::lock_guard<std::mutex> lock(g_stateLock);
    auto it = g_state.find(origin);
    if (it == g_state.end()) return 0;
    const auto left = it->second.pinWaitUntil - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

void Note(const std::string& origin, bool wrong) {
    std::lock_guard<std::mutex> lock(g_stateLock);
    OriginState& state = stateOf(origin);
    if (!wrong) {
        state.wrongPins = 0;
        state.pinWaitUntil = Clock::time_point();
        return;
    }
    ++state.wrongPins;
    if (state.wrongPins < 2) return;  // one slip of the finger is free
    const long seconds = state.wrongPins >= 10 ? 300 : std::min(300L, 1L << (state.wrongPins - 1));
    state.pinWaitUntil = Clock::now() + std::chrono::seconds(seconds);
}
}  // namespace PagePin
}  // namespace Access
