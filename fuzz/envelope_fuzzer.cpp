// The request entry and the dispatcher on arbitrary command texts, and the
// route the loop asks for first, which must leave the sessions alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/PageSettings.h"
#include "protocol/SealgateEntry.h"

namespace {
int notify(const std::string&) { return 0; }
const std::shared_ptr<const PageSettings> kSettings = std::make_shared<const PageSettings>();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const size_t sessions = SessionCount();
    RouteOf(*kSettings, text);
    if (SessionCount() != sessions) std::abort();
    SealgateEntry(kSettings, text, notify, nullptr);
    return 0;
}
