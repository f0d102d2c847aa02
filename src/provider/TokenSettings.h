#pragma once
// What the providers take from the settings: which token libraries may be
// loaded, how a token is logged in to, and where its library runs. Made once
// at start-up and shared, unchanged, by the registry, the providers and
// their certificates.
#include <functional>
#include <string>

#include "provider/TrustedLibrary.h"
#include "token/RemoteTokenBackend.h"

class SecretText;

// What the person is told when asked for a PIN.
struct PinQuestion {
    std::string subject;  // the certificate's (or the new key's) common name
    long triesLeft = -1;  // -1 when the token does not say
};

// Fills `pin` and returns true when the person typed one; false when they
// cancelled or no dialog could be shown.
using PinAsker = std::function<bool(const PinQuestion&, SecretText& pin)>;

// Where a token library runs: in a token host (the service), or in this
// process (the routing fuzz target, which has no host beside it).
enum class TokenPlacement { Host, InProcess };

struct TokenSettings {
    TokenLibraryRules libraries;  // tokens.libraries and the token folders
    // pin.present_empty: present the empty user PIN before each key use, for
    // tokens that are set up with an empty PIN and depend on it.
    bool presentEmptyPin = false;
    // The PIN dialog the request layer offers; none: a PIN is never asked for.
    PinAsker askPin;
    // The host program, the call deadline (tokens.call_timeout_ms) and the
    // maker PIN (skf.maker_pin).
    TokenHostOptions host;
    TokenPlacement placement = TokenPlacement::Host;
};
