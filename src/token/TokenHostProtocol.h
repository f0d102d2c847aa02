#pragma once
// The calls of TokenBackend as messages between the service and a token host.
// A request is the call's number and its inputs; a reply is the TokenResult
// and the call's outputs. The host's first message, before any request, is
// the hello: how opening the library went, and the token's own codes.
#include <atomic>
#include <cstdint>
#include <string>

#include "token/HostMessage.h"
#include "token/TokenBackend.h"

enum class TokenCall : uint8_t {
    Open = 1,
    Reconnect,
    Reset,
    Close,
    ListCertificates,
    ReadCertificate,
    DeviceNames,
    Login,
    LoginOnPinPad,
    PresentEmptyPin,
    LoginState,
    Sign,
    SignPrepared,
    Encrypt,
    Decrypt,
    GenerateRequest,
    Import,
};

// The call's name as log lines give it ("Sign", "Login", ...).
const char* TokenCallName(TokenCall call);

// Writes a value that crosses, field by field; Get reads it back. Defined for
// the values the calls carry: TokenResult, TokenObjectRef, the certificate
// list, TokenLoginState, TokenSignRequest, TokenSignature, csr_t and
// TokenImport.
template <typename R>
void Put(MessageWriter& w, const R& record);
template <typename R>
void Get(MessageReader& r, R& record);

// The hello: the result of opening the library and its token, then the
// token's wrong-PIN and not-logged-in codes.
struct TokenHostHello {
    TokenResult opened;
    uint32_t pinIncorrectCode = 0;
    uint32_t notLoggedInCode = 0;
};
std::string EncodeHello(const TokenHostHello& hello);
bool DecodeHello(const std::string& message, TokenHostHello& hello);

// Runs one request on `backend` and writes the reply. False (reply empty)
// when the request is not one this protocol knows; a Login request's PIN is
// wiped from `request` here.
bool AnswerTokenCall(TokenBackend& backend, std::string& request, std::string& reply);

// The host's loop: sends `hello`, then answers requests on `fd` one at a
// time until the service closes its end. Returns the process's exit status
// (0 when the service closed the socket, 1 on a broken request). `inCall`,
// when given, is true while a call runs.
int ServeTokenCalls(TokenBackend* backend, const TokenHostHello& hello, int fd,
                    std::atomic<bool>* inCall = nullptr);
