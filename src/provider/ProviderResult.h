#pragma once
// What a provider or certificate operation did, in the service's own terms:
// what happened, the token's result where a token call decided it, and the
// family of the token. The protocol layer turns it into a reply's numbers
// (protocol/WireCodes.h); nothing below it knows them.
#include <cstdint>

#include "token/TokenBackend.h"

enum class Outcome : uint8_t {
    Done,           // it happened
    NotRun,         // the request lacks what the operation needs; nothing was done
    NoProvider,     // the session holds no provider under the number the request gives
    NotOffered,     // the family, the provider or the key does not offer the operation
    Refused,        // the person or the access settings said no
    Failed,         // the service's own part failed (an unbound object, a library the
                    // rules refuse, a signature that does not verify before it is handed out)
    TokenFailed,    // the token's call failed; `token` says how
    LoginFailed,    // the login the call asked for failed (no PIN typed, a wrong or
                    // locked PIN); `token` says how
    NothingListed,  // a listing matched nothing; `token` is the token's last result
    NotVerified,    // the signature or signed data does not verify
    Removed,        // the token is out; `token` holds the removal code
    AlreadyLoaded,  // the registry already held a provider of that name
    NotLoaded,      // the library could not be loaded, or opened no token
};

struct ProviderResult {
    Outcome outcome = Outcome::NotRun;
    TokenResult token = TokenResult::Ok();
    int family = 0;  // kTokenSkf, kTokenPkcs11, or 0 when no token was reached

    bool done() const { return outcome == Outcome::Done; }

    static ProviderResult Of(Outcome outcome, int family = 0,
                             TokenResult token = TokenResult::Ok()) {
        return {outcome, token, family};
    }
    // Done when the token's result is Ok, else `failed` with that result.
    static ProviderResult FromToken(const TokenResult& token, int family,
                                    Outcome failed = Outcome::TokenFailed) {
        return {token.ok() ? Outcome::Done : failed, token, family};
    }
};
