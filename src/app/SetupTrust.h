#pragma once
// sealgate-setup trust, untrust and status: the local authority in the
// browsers' NSS databases and the system store, and the running service.
#include <string>
#include <vector>

// The authority certificate written by init beside the settings file.
std::string AuthorityPath(const std::string& settingsPath);

// The NSS databases of this user: ~/.pki/nssdb (Chromium; created when
// `create` and missing) and each Firefox profile that has one. Entries are
// certutil's "sql:DIR" form.
std::vector<std::string> NssDatabases(bool create);

// Whether the database trusts the authority in `caPath` for TLS servers.
bool NssTrusts(const std::string& db, const std::string& caPath);

// Exit statuses of the commands: 0 done, 1 failed (one line on stderr each).
int Trust(const std::string& settingsPath, bool system);
int Untrust(const std::string& settingsPath, bool system);
int Status(const std::string& settingsPath);
