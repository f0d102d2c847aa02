/*
 * Gets a back end from a token host or from this process, as settings.placement says.
 */
#include "provider/TokenConnection.h"

std::shared_ptr<TokenBackend> ConnectTokenBackend(const TokenSettings& settings, int type,
                                                  LibraryFile file) {
    TokenResult result;
    if (settings.placement == TokenPlacement::Host)
        return RemoteTokenBackend::Start(type, std::move(file), settings.host, result);
    std::shared_ptr<TokenBackend> backend = OpenTokenBackend(type, std::move(file), result);
    // The host path passes the maker PIN along inside settings.host; here it must be set
    // separately.
    if (backend) backend->UseMakerPin(settings.host.makerPin);
    return backend;
}
