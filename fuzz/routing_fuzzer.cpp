// The whole routing entry: envelope, session, dispatcher and the commands,
// against the provider layer on the software token.
//
// Input: envelopes, one a line; "@LIB@" stands for the token library's path.
// Session "fz" has the token loaded (pid 0) before the first input. The token
// is made once; the entry points that change it (containers, key pairs,
// certificates, PINs) answer a fault, so every input sees the same token and
// no input waits for an RSA key to be generated.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <memory>

#include "protocol/PageSettings.h"
#include "protocol/RequestContext.h"
#include "protocol/SealgateEntry.h"
#include "provider/TokenSettings.h"

namespace {
const char kOrigin[] = "https://fuzz.example";

int notify(const std::string&) { return 0; }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// As the tests run the service: the build tree's token is trusted, nobody
// is asked, and the demo token's empty PIN is presented. The library is
// called in this process: no token host beside a fuzz target.
std::shared_ptr<const PageSettings> fuzzSettings() {
    auto tokens = std::make_shared<TokenSettings>();
    tokens->libraries.listed = {SOFTSKF_LIB};
    tokens->presentEmptyPin = true;
    tokens->placement = TokenPlacement::InProcess;
    auto pages = std::make_shared<PageSettings>();
    pages->ask = false;
    pages->pinProgram.clear();
    pages->tokens = std::move(tokens);
    return pages;
}
const std::shared_ptr<const PageSettings> kSettings = fuzzSettings();

void makeToken() {
    char dir[] = "/tmp/routing_fuzzer.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string token = std::string(dir) + "/token";
    const std::string admin = std::string(SOFTSKF_ADMIN) + " --dir " + token + " ";
    bool ok = run(admin + "demo >/dev/null");
    for (const char* name : {"SKF_CreateContainer", "SKF_DeleteContainer", "SKF_GenRSAKeyPair",
                             "SKF_GenECCKeyPair", "SKF_ImportCertificate", "SKF_ImportECCKeyPair",
                             "SKF_ImportRSAKeyPair", "SKF_ChangePIN", "SKF_UnblockPIN"})
        ok = ok && run(admin + "fault " + name + " 0x0A000001");
    if (!ok) std::abort();
    setenv("SOFTSKF_DIR", token.c_str(), 1);
    // Sessions belong to an origin: the inputs' one.
    RequestContext context;
    context.origin = kOrigin;
    SealgateEntry(kSettings,
                  R"({"id":"fz","data":{"pcode":0,"name":")" SOFTSKF_LIB R"(","type":3}})", notify,
                  nullptr, &context);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (makeToken(), true);
    (void)init;
    std::string text(reinterpret_cast<const char*>(data), size);
    // Library names other than the token's would dlopen whatever the input names.
    if (text.find(".so") != std::string::npos || text.find("\\u") != std::string::npos) return 0;

    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        for (size_t at; (at = line.find("@LIB@")) != std::string::npos;)
            line.replace(at, 5, SOFTSKF_LIB);
        RequestContext context;
        context.origin = kOrigin;
        SealgateEntry(kSettings, line, notify, nullptr, &context);
    }
    return 0;
}
