// Both Base64 decoders and the hex decoder; a clean input must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/Base64.h"
#include "codec/HexCode.h"
#include "codec/OpensslHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    Base64::decode64(in);
    OpensslHelper::Base64Decode(in);
    HexCode::decode(in);
    if (Base64::decode64(Base64::encode64(in)) != in) std::abort();
    if (OpensslHelper::Base64Decode(OpensslHelper::Base64Encode(in)) != in) std::abort();
    return 0;
}
