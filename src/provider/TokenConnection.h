#pragma once
// The one place where the provider gets a token's back end.
#include <memory>

#include "codec/LibraryFile.h"
#include "token/RemoteTokenBackend.h"
#include "token/TokenBackend.h"

// A back end for the library `file` (checked and opened by the caller) of
// family `type` (kTokenSkf or kTokenPkcs11), with its token open; null when
// the library cannot be loaded or opens no token. The library runs in a
// token host of its own: this process never loads it.
std::shared_ptr<TokenBackend> ConnectTokenBackend(int type, LibraryFile file);

// The host program and the call deadline (tokens.call_timeout_ms) for the
// back ends made from now on.
void SetTokenHostOptions(const TokenHostOptions& options);
