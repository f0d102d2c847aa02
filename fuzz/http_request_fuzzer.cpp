// The request parser on arbitrary bytes, fed as a connection reads them (in
// two pieces, split at a place the input decides), and what the page asked for
// worked out from every request it accepts, with the encrypted "str" path
// reached through JSON-looking parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "front/CHttpRequestAuthenticator.h"
#include "front/HttpRequest.h"
#include "front/PageRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const RequestSecrets secrets{std::string(32, 'k'), std::string(32, 'm')};
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const size_t split = size == 0 ? 0 : (data[size / 2] * 31u + size) % (size + 1);
    constexpr size_t kLimit = 4096;

    HttpRequestParser whole(kLimit), pieces(kLimit);
    HttpRequestParser::State state = whole.Parse(raw);
    std::string buffer = raw.substr(0, split);
    HttpRequestParser::State first = pieces.Parse(buffer);
    buffer = raw;
    HttpRequestParser::State second =
        first == HttpRequestParser::State::Partial ? pieces.Parse(buffer) : first;
    // Reading in pieces never changes the answer, except that a request
    // complete within the first piece does not see the rest.
    if (second != state && first == HttpRequestParser::State::Partial) std::abort();
    if (state != HttpRequestParser::State::Complete) return 0;

    const HttpRequest& request = whole.Request();
    if (request.body.size() > kLimit || request.method.empty()) std::abort();
    PageRequest page = InterpretRequest(request, secrets);
    if (page.kind == PageRequest::Kind::Get && !IsCallbackName(page.callback)) std::abort();
    page.Wipe();
    return 0;
}
