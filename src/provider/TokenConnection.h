#pragma once
// The one place where the provider gets a token's back end.
#include <memory>

#include "codec/LibraryFile.h"
#include "token/RemoteTokenBackend.h"
#include "token/TokenBackend.h"

// A back end for the library `file` (checked and opened by the caller) of
// family `type` (kTokenSkf or kTokenPkcs11), with its token open; null when
// the library cannot be loaded or opens no token. The library runs in a
// token host of its own: the service never loads it.
std::shared_ptr<TokenBackend> ConnectTokenBackend(int type, LibraryFile file);

// Where ConnectTokenBackend runs a library: in a token host (the service),
// or in this process (the routing fuzz target, which has no host beside it).
enum class TokenPlacement { Host, InProcess };

// The host program, the call deadline (tokens.call_timeout_ms) and the
// placement for the back ends made from now on.
void SetTokenHostOptions(const TokenHostOptions& options,
                         TokenPlacement placement = TokenPlacement::Host);
