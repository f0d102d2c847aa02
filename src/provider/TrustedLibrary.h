#pragma once
// Which token libraries the service may load. A page names the library it
// wants, so a name is only opened when the person who installed the service
// put it there: a bare name in the install directory, a path listed in the
// settings, or a regular file that only root can change, in folders that only
// root can change, all the way up.
#include <string>
#include <vector>

// The paths listed in `tokens.libraries`; replaces the previous list.
void SetTrustedTokenLibraries(const std::vector<std::string>& paths);

// True when `path` (after the install-directory rule for bare names) may be
// opened. Otherwise false, with the rule it fails in `why`.
bool IsTrustedTokenLibrary(const std::string& path, bool bareName, std::string& why);
