#pragma once
// The settings file: where it is found, what it holds, and how it is read.
#include <string>
#include <vector>

struct Settings {
    std::string path;  // the file they came from

    int firstPort = 5376;
    int portCount = 5;
    int pauseMs = 0;
    int requestTimeoutMs = 3000;
    int maxConnections = 64;  // connections held at once by each process

    int maxSessions = 256;  // page sessions kept; the least recently used goes first

    std::string tlsCertificate;  // Base64 of the DER server certificate
    std::string tlsPrivateKey;   // PEM of the password-encrypted PKCS#8 key
    std::string tlsPassphrase;

    std::string requestKey;   // 32 printable characters
    std::string requestMask;  // 32 bytes (64 hex digits in the file)

    std::string makerPin;  // 13 characters; empty: never presented

    // Token libraries trusted besides those in the token folders.
    std::vector<std::string> tokenLibraries;
    // Where bare library names are looked for, in order.
    std::vector<std::string> tokenFolders = {"/opt/sealgateservice.kq", "/usr/lib/sealgate/tokens"};
    // How long one call into a token library may take before its host is
    // killed; PIN pads and fingerprint tokens take their time.
    int tokenCallTimeoutMs = 60000;

    bool accessAsk = true;                   // ask the person before an origin uses a key
    std::vector<std::string> accessOrigins;  // origins always allowed ("https://*.example.cn")
    bool sameUserOnly = true;                // serve only processes of the service's own user

    std::string pinProgram = "pinentry";  // empty: never prompt
    bool pinPresentEmpty = false;         // present an empty PIN before each signature

    // Lines worth a warning: unknown members, a file others can read.
    std::vector<std::string> warnings;

    Settings();
};

// Defaults shared with the pages' script (key, mask) and the token makers'
// libraries (PIN); documented in the README.
extern const char kDefaultRequestKey[];
extern const char kDefaultRequestMaskHex[];
extern const char kDefaultMakerPin[];

// --config PATH, else $SEALGATE_CONFIG, else
// $XDG_CONFIG_HOME/sealgate/sealgate.json (~/.config when unset) for a normal
// user and /etc/sealgate/sealgate.json for root.
std::string FindSettingsPath(const std::string& commandLinePath);
// The last step of that search, for root or for a normal user.
std::string DefaultSettingsPath(bool forRoot);

// The lock file of the service that uses the settings at `settingsPath`:
// beside the settings (their name and ".lock"), or /run/user/UID/ when this
// user cannot write to the settings' folder; never from the environment, so
// that every way of starting the service finds the same one. It holds the
// service's process ids and port while the service runs.
std::string LockFilePath(const std::string& settingsPath);

// The members a settings file may hold, "group.name".
const std::vector<std::string>& KnownSettingsMembers();

// Reads the file at `path`. False with one line in `error` naming the file
// and the member when the file is missing or unreadable, is not JSON, or a
// member has the wrong type or form.
bool LoadSettings(const std::string& path, Settings& out, std::string& error);
