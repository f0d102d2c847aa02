// The URL decoder and the query splitter of a GET target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "front/CHttpUrl.h"
#include "front/PageRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CHttpUrl url;

    // Decoding never grows a text, and stops at the first zero byte.
    std::string decoded = url.DecodeUrl(text);
    if (decoded.size() > text.size()) std::abort();
    if (decoded.size() > text.find('\0')) std::abort();

    // Whatever the encoder writes, the decoder gives back.
    std::string plain = text.substr(0, text.find('\0'));
    if (url.DecodeUrl(url.EncodeUrl(plain)) != plain) std::abort();

    // The splitter: a value found under a plain name never holds a separator,
    // since decoding comes before splitting.
    static const RequestSecrets secrets;
    GetParameters parameters(secrets);
    parameters.Parse(text);
    for (const char* name : {"jsoncallback", "a", "_"}) {
        if (parameters.Get(name).find('&') != std::string::npos) std::abort();
    }
    parameters.Get("str");
    return 0;
}
