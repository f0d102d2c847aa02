#pragma once
// Who may change the settings. The settings decide which origins use a key
// without asking and which program asks for a PIN, so a file or folder that
// another user can change is never obeyed.
#include <string>

// Empty when the settings file at `settingsPath`, the `allowed-origins` file
// beside it (when there is one) and their folder belong to root or to this
// process's user and nobody else can write them; otherwise one line naming
// the first that does not, with its owner or mode.
std::string SettingsOwnershipProblem(const std::string& settingsPath);

// Makes the existing folder `dir` of the settings private (mode 0700). False
// with one line in `error` when it belongs to another user or is a shared
// folder such as /tmp (sticky), which is left as it is.
bool MakeSettingsFolderPrivate(const std::string& dir, std::string& error);
