#include "provider/TokenConnection.h"

#include <mutex>

namespace {
std::mutex g_optionsMutex;
TokenHostOptions g_options;
TokenPlacement g_placement = TokenPlacement::Host;
}  // namespace

void SetTokenHostOptions(const TokenHostOptions& options, TokenPlacement placement) {
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    g_options = options;
    g_placement = placement;
}

std::shared_ptr<TokenBackend> ConnectTokenBackend(int type, LibraryFile file) {
    TokenHostOptions options;
    TokenPlacement placement;
    {
        std::lock_guard<std::mutex> lock(g_optionsMutex);
        options = g_options;
        placement = g_placement;
    }
    TokenResult result;
    if (placement == TokenPlacement::InProcess)
        return OpenTokenBackend(type, std::move(file), result);
    return RemoteTokenBackend::Start(type, std::move(file), options, result);
}
