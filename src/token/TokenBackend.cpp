/*
 * Picks the back end class for a library family and returns it only once its token has opened.
 */
#include "token/TokenBackend.h"

#include "token/Pkcs11Backend.h"
#include "token/SkfBackend.h"

std::unique_ptr<TokenBackend> OpenTokenBackend(int type, LibraryFile file, TokenResult& result) {
    std::unique_ptr<TokenBackend> backend;
    if (type == kTokenSkf) backend = std::make_unique<SkfBackend>(std::move(file));
    else if (type == kTokenPkcs11) backend = std::make_unique<Pkcs11Backend>(std::move(file));
    if (!backend) {
        result = TokenResult::Of(TokenStatus::NotSupported, 0);
        return nullptr;
    }
    result = backend->Open();
    // Removed fails here too: the back end is destroyed and the caller keeps only `result`.
    if (!result.ok()) return nullptr;
    return backend;
}
