#pragma once
// sealgate-setup trust, untrust and status: the local authority in the
// browsers' NSS databases and the system store, and the running service.
#include <string>
#include <vector>

// The authority certificate written by init beside the settings file.
std::string AuthorityPath(const std::string& settingsPath);

// One browser's certificate database: Chromium's ~/.pki/nssdb or a Firefox
// profile's folder.
struct NssDatabase {
    std::string kind;  // "Chromium" or "Firefox profile"
    std::string dir;
    bool present = false;  // cert9.db is there
    std::string sql() const { return "sql:" + dir; }
};

// The NSS databases of this user: ~/.pki/nssdb (Chromium) and every Firefox
// profile that profiles.ini names or that holds a database, under
// ~/.mozilla/firefox, $XDG_CONFIG_HOME/mozilla/firefox (~/.config/...), and
// the snap's and the Flatpak's folders. With `create`, a missing database
// is made for Chromium and for each profile found (one made but never
// started yet); otherwise those come back with `present` false.
std::vector<NssDatabase> NssDatabases(bool create);

// The Firefox profile folders that were looked in, for a status that found none.
std::vector<std::string> FirefoxProfileRoots();

// Whether the database trusts the authority in `caPath` for TLS servers.
bool NssTrusts(const NssDatabase& db, const std::string& caPath);

// Who the system store's copy of an authority belongs to: `user` names the
// file /usr/local/share/ca-certificates/sealgate-<user>-ca.crt. `browsers`
// false leaves the NSS databases alone (root acting for another user).
struct TrustTarget {
    std::string settingsPath;
    std::string user;
    bool system = false;
    bool browsers = true;
};

// Exit statuses of the commands: 0 done (untrust: also when there was nothing
// to take out), 1 failed (one line on stderr each).
int Trust(const TrustTarget& target);
int Untrust(const TrustTarget& target);
int Status(const std::string& settingsPath);
