// The request entry and the dispatcher on arbitrary command texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/SealgateEntry.h"

namespace {
int notify(const std::string&) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Version queries would run lsb_release for every input.
    if (text.find("interfacetype") != std::string::npos && text.find('1') != std::string::npos)
        return 0;
    SealgateEntry(text, notify, nullptr);
    return 0;
}
