#include "provider/TokenConnection.h"

#include <mutex>

namespace {
std::mutex g_optionsMutex;
TokenHostOptions g_options;
}  // namespace

void SetTokenHostOptions(const TokenHostOptions& options) {
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    g_options = options;
}

std::shared_ptr<TokenBackend> ConnectTokenBackend(int type, LibraryFile file) {
    TokenHostOptions options;
    {
        std::lock_guard<std::mutex> lock(g_optionsMutex);
        options = g_options;
    }
    TokenResult result;
    return RemoteTokenBackend::Start(type, std::move(file), options, result);
}
