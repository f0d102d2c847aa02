#include "provider/TokenConnection.h"

std::shared_ptr<TokenBackend> ConnectTokenBackend(int type, LibraryFile file) {
    // The library is called in this process.
    TokenResult result;
    return OpenTokenBackend(type, std::move(file), result);
}
