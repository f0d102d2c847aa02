/*
 * Finds the settings file and its lock file, and turns the JSON in the settings file into a
 * checked Settings value. LoadSettings starts from the defaults, lets Reader overwrite the members
 * the file holds, then checks the rules that a type and a range cannot express, and hands the
 * result out only when nothing failed. Unknown members and a file open to other users give
 * warnings instead of a failure. The path functions keep no state and depend only on their
 * arguments, the environment, the user id and the file system.
 */
#include "app/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "codec/HexCode.h"

// Must itself keep the rule for request.key, 32 printable characters: the constructor stores it
// unchecked, and LoadSettings checks it like any other when the file names no key.
const char kDefaultRequestKey[] = "Sealgate-Request-Key-2.0.0.1/v1#";
const char kDefaultRequestMaskHex[] =
    "fa2c8bf6c2361283bd000f7e3245148e6a01e52dae50252bfe6ed65776f0afe5";
const char kDefaultMakerPin[] = "sealgate_user";

namespace {
// The settings file is read as strictly as a command: the classic reader in
// strict mode (no comments, an object or an array at the root).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool parseStrict(const std::string& text, Json::Value& out) {
    Json::Reader reader(Json::Features::strictMode());
    return reader.parse(text.data(), text.data() + text.size(), out, false);
}
#pragma GCC diagnostic pop
}  // namespace

Settings::Settings()
    : requestKey(kDefaultRequestKey),
      requestMask(HexCode::decode(kDefaultRequestMaskHex)),
      makerPin(kDefaultMakerPin) {}

std::string FindSettingsPath(const std::string& commandLinePath) {
    if (!commandLinePath.empty()) return commandLinePath;
    const char* env = std::getenv("SEALGATE_CONFIG");
    if (env && *env) return env;
    return DefaultSettingsPath(getuid() == 0);
}

std::string DefaultSettingsPath(bool forRoot) {
    if (forRoot) return "/etc/sealgate/sealgate.json";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative value is passed over, since the path would then change with the working folder;
    // the search goes on to HOME.
    if (xdg && *xdg == '/') return std::string(xdg) + "/sealgate/sealgate.json";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "") + "/.config/sealgate/sealgate.json";
}

std::string LockFilePath(const std::string& settingsPath) {
    // Links and spellings such as a/../b.json resolve to one full path, so they share a lock.
    // realpath returns null when the file does not exist, and the path then stays as given; free
    // accepts null.
    char* real = realpath(settingsPath.c_str(), nullptr);
    std::string full = real ? real : settingsPath;
    std::free(real);
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    // Beside the settings, whatever the environment says; the user's runtime
    // folder only for settings in a folder this user cannot write to.
    if (access(dir.c_str(), W_OK) == 0) return full + ".lock";
    // One lock per settings file: FNV-1a of its full path names it.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : full) h = (h ^ c) * 1099511628211ULL;
    char name[64];
    // The longest name is 10 characters of folder, 10 digits of user id, 10 of "/sealgate-", 16
    // hex digits and 5 of ".lock": 51 and the closing zero, within the 64.
    std::snprintf(name, sizeof name, "/run/user/%u/sealgate-%016llx.lock",
                  static_cast<unsigned>(getuid()), static_cast<unsigned long long>(h));
    return name;
}

// Must list the same names that LoadSettings asks Reader for. One that is read but not listed here
// would take effect and still be reported as ignored.
const std::vector<std::string>& KnownSettingsMembers() {
    static const std::vector<std::string> known = {"listen.first_port",
                                                   "listen.port_count",
                                                   "listen.pause_ms",
                                                   "listen.request_timeout_ms",
                                                   "listen.max_connections",
                                                   "tls.certificate",
                                                   "tls.private_key",
                                                   "tls.passphrase",
                                                   "request.key",
                                                   "request.mask",
                                                   "sessions.max",
                                                   "skf.maker_pin",
                                                   "tokens.libraries",
                                                   "tokens.folders",
                                                   "tokens.call_timeout_ms",
                                                   "access.ask",
                                                   "access.origins",
                                                   "access.same_user_only",
                                                   "pin.program",
                                                   "pin.present_empty"};
    return known;
}

namespace {
// Each getter returns true when the member is absent or good, so LoadSettings can chain the calls
// with &&. Only references are held: the root, path and error text must outlive the reader.
class Reader {
public:
    Reader(const Json::Value& root, const std::string& path, std::string& error)
        : m_root(root), m_path(path), m_error(error) {}

    // A member that is absent keeps its default.
    bool integer(const char* group, const char* name, int& out, int min, int max) {
        const Json::Value* v = member(group, name);
        // A null from member means either an absent member or a group that is not an object; only
        // the second has set m_error.
        if (!v) return m_error.empty();
        // The type is tested before asInt, which would cut 1.5 to 1 and throws on a list.
        if (!v->isInt() || v->asInt() < min || v->asInt() > max)
            return fail(
                group, name,
                "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
        out = v->asInt();
        return true;
    }

    bool text(const char* group, const char* name, std::string& out) {
        const Json::Value* v = member(group, name);
        if (!v) return m_error.empty();
        if (!v->isString()) return fail(group, name, "must be a text");
        out = v->asString();
        return true;
    }

    bool boolean(const char* group, const char* name, bool& out) {
        const Json::Value* v = member(group, name);
        if (!v) return m_error.empty();
        if (!v->isBool()) return fail(group, name, "must be true or false");
        out = v->asBool();
        return true;
    }

    bool texts(const char* group, const char* name, std::vector<std::string>& out) {
        const Json::Value* v = member(group, name);
        if (!v) return m_error.empty();
        if (!v->isArray()) return fail(group, name, "must be a list of texts");
        // Filled apart from out, so a bad item halfway leaves the old list whole. A good list
        // replaces the default and adds nothing to it: an empty one for tokens.folders leaves no
        // folder.
        std::vector<std::string> items;
        for (const auto& item : *v) {
            if (!item.isString()) return fail(group, name, "must be a list of texts");
            items.push_back(item.asString());
        }
        out = items;
        return true;
    }

    bool fail(const char* group, const char* name, const std::string& what) {
        m_error = m_path + ": member " + group + "." + name + " " + what;
        return false;
    }

private:
    // Tests isMember before the const operator[], which yields a null value for an absent name;
    // that would pass for a present member of the wrong type. A member written as null does count
    // as present and fails its type test.
    const Json::Value* member(const char* group, const char* name) {
        if (!m_root.isMember(group)) return nullptr;
        const Json::Value& g = m_root[group];
        if (!g.isObject()) {
            m_error = m_path + ": member " + group + " must be an object";
            return nullptr;
        }
        if (!g.isMember(name)) return nullptr;
        return &g[name];
    }

    const Json::Value& m_root;
    const std::string& m_path;
    std::string& m_error;
};

bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}
}  // namespace

bool LoadSettings(const std::string& path, Settings& out, std::string& error) {
    // Reader takes an empty error to mean that nothing has failed, so text left from an earlier
    // call would make the first absent member fail.
    error.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the settings file";
        return false;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    Json::Value root;
    bool parsed = false;
    // The parser can throw, on too deep nesting for one; parsed then stays false and the file is
    // refused like any other bad text.
    try {
        parsed = parseStrict(buf.str(), root);
    } catch (const std::exception&) {
    }
    if (!parsed || !root.isObject()) {
        error = path + ": not a JSON object";
        return false;
    }

    Settings s;
    s.path = path;
    Reader r(root, path, error);
    std::string maskHex = kDefaultRequestMaskHex;
    bool ok = r.integer("listen", "first_port", s.firstPort, 1, 65535) &&
              r.integer("listen", "port_count", s.portCount, 1, 1000) &&
              r.integer("listen", "pause_ms", s.pauseMs, 0, 60000) &&
              r.integer("listen", "request_timeout_ms", s.requestTimeoutMs, 1, 600000) &&
              r.text("tls", "certificate", s.tlsCertificate) &&
              r.text("tls", "private_key", s.tlsPrivateKey) &&
              r.text("tls", "passphrase", s.tlsPassphrase) &&
              r.text("request", "key", s.requestKey) && r.text("request", "mask", maskHex) &&
              r.integer("listen", "max_connections", s.maxConnections, 1, 4096) &&
              r.integer("sessions", "max", s.maxSessions, 1, 1000000) &&
              r.text("skf", "maker_pin", s.makerPin) &&
              r.texts("tokens", "libraries", s.tokenLibraries) &&
              r.texts("tokens", "folders", s.tokenFolders) &&
              r.integer("tokens", "call_timeout_ms", s.tokenCallTimeoutMs, 1, 3600000) &&
              r.boolean("access", "ask", s.accessAsk) &&
              r.texts("access", "origins", s.accessOrigins) &&
              r.boolean("access", "same_user_only", s.sameUserOnly) &&
              r.text("pin", "program", s.pinProgram) &&
              r.boolean("pin", "present_empty", s.pinPresentEmpty);
    if (!ok) return false;
    // The last port is first + count - 1: 65531 with 5 ports ends at 65535 and passes, 65532 ends
    // at 65536 and fails. A first_port alone can fail this through the default count.
    if (s.firstPort + s.portCount - 1 > 65535)
        return r.fail("listen", "port_count", "reaches past port 65535");
    if (s.requestKey.size() != 32 || !printable(s.requestKey))
        return r.fail("request", "key", "must be 32 printable characters");
    if (maskHex.size() != 64 ||
        maskHex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return r.fail("request", "mask", "must be 64 hexadecimal digits");
    s.requestMask = HexCode::decode(maskHex);
    for (const std::string& folder : s.tokenFolders)
        if (folder.empty() || folder[0] != '/')
            return r.fail("tokens", "folders", "must be a list of absolute paths");

    const auto& known = KnownSettingsMembers();
    std::string unknown;
    for (const auto& group : root.getMemberNames()) {
        const Json::Value& g = root[group];
        // The dot keeps a group named token from matching tokens.libraries.
        bool groupKnown = std::any_of(known.begin(), known.end(), [&](const std::string& k) {
            return k.rfind(group + ".", 0) == 0;
        });
        std::vector<std::string> names;
        // An unknown group is named once, without its members. With foo holding a, and listen
        // holding prot, the warning lists foo, listen.prot.
        if (!groupKnown || !g.isObject()) names.push_back(group);
        else
            for (const auto& name : g.getMemberNames())
                if (std::find(known.begin(), known.end(), group + "." + name) == known.end())
                    names.push_back(group + "." + name);
        for (const auto& n : names) unknown += (unknown.empty() ? "" : ", ") + n;
    }
    if (!unknown.empty()) s.warnings.push_back(path + ": unknown members ignored: " + unknown);
    struct stat st;
    // Any permission bit for group or others counts: 0640 gives 040 and a warning, 0600 gives 0.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        s.warnings.push_back(path +
                             ": other users can read this file, which holds the key's pass phrase "
                             "(chmod 600 " +
                             path + ")");
    out = s;
    return true;
}
