// The request parser and URL decoder on arbitrary bytes, with the encrypted
// "str" path reached through JSON-looking parameters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "front/CHttpRequest.h"
#include "front/CHttpRequestAuthenticaor.h"
#include "front/CHttpUrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init =
        (CHttpRequestAuthenticaor::SetRequestSecrets(std::string(32, 'k'), std::string(32, 'm')),
         true);
    (void)init;
    std::string raw(reinterpret_cast<const char*>(data), size);
    CHttpRequest req;
    req.Attach(raw.c_str(), raw.size());
    req.QueryRequestPara("str");
    req.GetPostContent();
    req.Dettach();
    CHttpUrl().DecodeUrl(raw);
    return 0;
}
