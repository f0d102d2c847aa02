#pragma once
// The one place where the provider gets a token's back end.
#include <memory>

#include "codec/LibraryFile.h"
#include "provider/TokenSettings.h"
#include "token/TokenBackend.h"

// A back end for the library `file` (checked and opened by the caller) of
// family `type` (kTokenSkf or kTokenPkcs11), with its token open; null when
// the library cannot be loaded or opens no token. The library runs where
// `settings` place it: in a token host of its own, so that the service never
// loads it, or in this process.
std::shared_ptr<TokenBackend> ConnectTokenBackend(const TokenSettings& settings, int type,
                                                  LibraryFile file);
