// The request entry and the dispatcher on arbitrary command texts, and the
// route the loop asks for first, which must leave the sessions alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/SealgateEntry.h"

namespace {
int notify(const std::string&) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const size_t sessions = SessionCount();
    RouteOf(text);
    if (SessionCount() != sessions) std::abort();
    SealgateEntry(text, notify, nullptr);
    return 0;
}
