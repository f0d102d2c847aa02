#pragma once
// What the request layer takes from the settings: which web origins may use
// a key and who is asked (access.*, pin.program), how many page sessions are
// kept (sessions.max), and the token settings it hands to the providers.
// Made once at start-up and shared, unchanged, by the sessions.
#include <memory>
#include <string>
#include <vector>

#include "provider/TokenSettings.h"

struct PageSettings {
    bool ask = true;                   // access.ask: ask before an origin not listed uses a key
    std::vector<std::string> origins;  // access.origins ("https://*.example.cn")
    // The per-user list of origins always allowed ("allowed-origins", mode
    // 0600, next to the settings file); empty: none is remembered.
    std::string allowedFile;
    std::string pinProgram = "pinentry";  // pin.program for both dialogs; empty: never ask
    int maxSessions = 256;                // page sessions kept (at least one)
    std::shared_ptr<const TokenSettings> tokens = std::make_shared<const TokenSettings>();
};
