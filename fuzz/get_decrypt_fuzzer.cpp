// The encrypted command of a GET request: the proof check and the decryption,
// on arbitrary members and on requests built the way the pages' script does.
//
// Input: one mode byte, then
//   mode 0: rankey, datab and datac separated by '\n', all as given;
//   mode 1: a 32-byte rankey, then datac bytes under a valid proof;
//   mode 2: a 32-byte rankey, then a command that must come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/OpensslHelper.h"
#include "front/CHttpRequestAuthenticator.h"

namespace {
const RequestSecrets kSecrets{"0123456789abcdefghijklmnopqrstuv", std::string(32, '\x5a')};

std::string piece(const std::string& text, size_t& pos) {
    size_t nl = text.find('\n', pos);
    std::string out = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    CHttpRequestAuthenticator auth(kSecrets);
    std::string result;
    if (mode == 0) {
        size_t pos = 0;
        std::string rankey = piece(rest, pos), datab = piece(rest, pos), datac = piece(rest, pos);
        auth.InitAuthenticaor(rankey, datab, datac);
        int rc = auth.Decrypt(result);
        if (rc != CHttpRequestAuthenticator::authenticator_success && !result.empty()) std::abort();
        return 0;
    }
    if (rest.size() < 32) return 0;
    std::string rankey = rest.substr(0, 32), tail = rest.substr(32);
    std::string datab, datac;
    CHttpRequestAuthenticator::BuildRequest(kSecrets, rankey, mode == 2 ? tail : std::string(),
                                            datab, datac);
    if (mode == 1) datac = OpensslHelper::Base64Encode(tail);
    auth.InitAuthenticaor(rankey, datab, datac);
    int rc = auth.Decrypt(result);
    if (mode == 2) {
        // A request built as the pages build it always passes and decrypts to
        // the command filled with zero bytes to a block boundary.
        std::string filled = tail;
        filled.resize((filled.size() + 15) / 16 * 16, '\0');
        if (rc != CHttpRequestAuthenticator::authenticator_success || result != filled)
            std::abort();
    }
    return 0;
}
