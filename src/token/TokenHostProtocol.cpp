#include "token/TokenHostProtocol.h"

#include <openssl/crypto.h>

#include <cstdio>

const char* TokenCallName(TokenCall call) {
    switch (call) {
        case TokenCall::Open: return "Open";
        case TokenCall::Reconnect: return "Reconnect";
        case TokenCall::Reset: return "Reset";
        case TokenCall::Close: return "Close";
        case TokenCall::ListCertificates: return "ListCertificates";
        case TokenCall::ReadCertificate: return "ReadCertificate";
        case TokenCall::DeviceNames: return "DeviceNames";
        case TokenCall::Login: return "Login";
        case TokenCall::LoginOnPinPad: return "LoginOnPinPad";
        case TokenCall::PresentEmptyPin: return "PresentEmptyPin";
        case TokenCall::LoginState: return "LoginState";
        case TokenCall::Sign: return "Sign";
        case TokenCall::SignPrepared: return "SignPrepared";
        case TokenCall::Encrypt: return "Encrypt";
        case TokenCall::Decrypt: return "Decrypt";
        case TokenCall::GenerateRequest: return "GenerateRequest";
        case TokenCall::Import: return "Import";
    }
    return "an unknown call";
}

void PutResult(MessageWriter& w, const TokenResult& r) {
    w.U8(static_cast<uint8_t>(r.status));
    w.U32(r.code);
}

TokenResult GetResult(MessageReader& r) {
    TokenResult out;
    const uint8_t status = r.U8();
    out.status = status <= static_cast<uint8_t>(TokenStatus::NotFound)
                     ? static_cast<TokenStatus>(status)
                     : TokenStatus::Failed;
    out.code = r.U32();
    return out;
}

void PutObject(MessageWriter& w, const TokenObjectRef& o) {
    w.Bytes(o.container);
    w.Bytes(o.der);
    w.Bytes(o.id);
    w.Bytes(o.label);
}

void GetObject(MessageReader& r, TokenObjectRef& o) {
    o.container = r.Bytes();
    o.der = r.Bytes();
    o.id = r.Bytes();
    o.label = r.Bytes();
}

void PutCertificates(MessageWriter& w, const std::vector<TokenCertificate>& list) {
    w.U32(static_cast<uint32_t>(list.size()));
    for (const auto& c : list) {
        PutObject(w, c.ref);
        w.Bytes(c.der);
    }
}

void GetCertificates(MessageReader& r, std::vector<TokenCertificate>& list) {
    list.clear();
    const uint32_t count = r.U32();
    for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
        TokenCertificate c;
        GetObject(r, c.ref);
        c.der = r.Bytes();
        list.push_back(std::move(c));
    }
}

void PutLoginState(MessageWriter& w, const TokenLoginState& s) {
    w.Bool(s.loggedIn);
    w.Bool(s.pinPad);
    w.I32(s.triesLeft);
}

void GetLoginState(MessageReader& r, TokenLoginState& s) {
    s.loggedIn = r.Bool();
    s.pinPad = r.Bool();
    s.triesLeft = r.I32();
}

void PutSignRequest(MessageWriter& w, const TokenSignRequest& s) {
    PutObject(w, s.object);
    w.Bytes(s.message);
    w.I32(s.digest);
    w.U8(static_cast<uint8_t>(s.maker));
    w.Bool(s.signingKey);
}

void GetSignRequest(MessageReader& r, TokenSignRequest& s) {
    GetObject(r, s.object);
    s.message = r.Bytes();
    s.digest = r.I32();
    const uint8_t maker = r.U8();
    s.maker = maker <= static_cast<uint8_t>(MakerCall::FT) ? static_cast<MakerCall>(maker)
                                                           : MakerCall::Standard;
    s.signingKey = r.Bool();
}

void PutSignature(MessageWriter& w, const TokenSignature& s) {
    w.Bytes(s.signature);
    w.Bytes(s.certificate);
    w.Bytes(s.container);
    w.Bool(s.plain);
}

void GetSignature(MessageReader& r, TokenSignature& s) {
    s.signature = r.Bytes();
    s.certificate = r.Bytes();
    s.container = r.Bytes();
    s.plain = r.Bool();
}

void PutCertRequest(MessageWriter& w, const csr_t& c) {
    w.Bytes(c.keyLabel);
    w.Bool(c.bExportable);
    w.I32(c.keySize);
    w.I32(c.keySerial);
    w.I32(c.notAfter);
    for (const std::string* s : {&c.CN, &c.O, &c.OU, &c.C, &c.E, &c.ST, &c.L}) w.Bytes(*s);
    w.I32(c.hash);
}

void GetCertRequest(MessageReader& r, csr_t& c) {
    c.keyLabel = r.Bytes();
    c.bExportable = r.Bool();
    c.keySize = r.I32();
    c.keySerial = r.I32();
    c.notAfter = r.I32();
    for (std::string* s : {&c.CN, &c.O, &c.OU, &c.C, &c.E, &c.ST, &c.L}) *s = r.Bytes();
    const int32_t hash = r.I32();
    c.hash = hash >= HASH_NULL && hash <= HASH_SHA256 ? static_cast<hash_algo_t>(hash) : HASH_NULL;
}

void PutImport(MessageWriter& w, const TokenImport& i) {
    w.Bytes(i.certificate);
    w.Bool(i.withKeyPair);
    w.Bytes(i.wrappedKey);
    w.Bytes(i.encryptedKeyPair);
}

void GetImport(MessageReader& r, TokenImport& i) {
    i.certificate = r.Bytes();
    i.withKeyPair = r.Bool();
    i.wrappedKey = r.Bytes();
    i.encryptedKeyPair = r.Bytes();
}

std::string EncodeHello(const TokenHostHello& hello) {
    MessageWriter w;
    PutResult(w, hello.opened);
    w.U32(hello.pinIncorrectCode);
    w.U32(hello.notLoggedInCode);
    return std::move(w.Buffer());
}

bool DecodeHello(const std::string& message, TokenHostHello& hello) {
    MessageReader r(message);
    hello.opened = GetResult(r);
    hello.pinIncorrectCode = r.U32();
    hello.notLoggedInCode = r.U32();
    return r.Done();
}

namespace {

// Reads a Login request's PIN straight into a SecretText and wipes the request.
bool readPin(MessageReader& r, std::string& request, SecretText& pin) {
    const char* data = nullptr;
    size_t len = 0;
    const bool ok = r.BytesView(data, len) && r.Done() && pin.assign(data, len);
    WipeMessage(request);
    return ok;
}

}  // namespace

bool AnswerTokenCall(TokenBackend& backend, std::string& request, std::string& reply) {
    MessageReader r(request);
    MessageWriter w;
    reply.clear();
    const auto call = static_cast<TokenCall>(r.U8());
    switch (call) {
        case TokenCall::Open:
        case TokenCall::Reconnect:
        case TokenCall::Reset:
        case TokenCall::LoginOnPinPad:
        case TokenCall::PresentEmptyPin: {
            if (!r.Done()) return false;
            TokenResult res = call == TokenCall::Open            ? backend.Open()
                              : call == TokenCall::Reconnect     ? backend.Reconnect()
                              : call == TokenCall::Reset         ? backend.Reset()
                              : call == TokenCall::LoginOnPinPad ? backend.LoginOnPinPad()
                                                                 : backend.PresentEmptyPin();
            PutResult(w, res);
            break;
        }
        case TokenCall::Close:
            if (!r.Done()) return false;
            backend.Close();
            PutResult(w, TokenResult::Ok());
            break;
        case TokenCall::ListCertificates: {
            if (!r.Done()) return false;
            std::vector<TokenCertificate> list;
            PutResult(w, backend.ListCertificates(list));
            PutCertificates(w, list);
            break;
        }
        case TokenCall::ReadCertificate: {
            TokenObjectRef object;
            GetObject(r, object);
            const bool signing = r.Bool();
            if (!r.Done()) return false;
            std::string der;
            PutResult(w, backend.ReadCertificate(object, signing, der));
            w.Bytes(der);
            break;
        }
        case TokenCall::DeviceNames: {
            if (!r.Done()) return false;
            std::vector<std::string> names;
            PutResult(w, backend.DeviceNames(names));
            w.Strings(names);
            break;
        }
        case TokenCall::Login: {
            SecretText pin;
            if (!readPin(r, request, pin)) return false;
            int32_t triesLeft = -1;
            PutResult(w, backend.Login(pin, triesLeft));
            w.I32(triesLeft);
            break;
        }
        case TokenCall::LoginState: {
            if (!r.Done()) return false;
            TokenLoginState state;
            PutResult(w, backend.LoginState(state));
            PutLoginState(w, state);
            break;
        }
        case TokenCall::Sign: {
            TokenSignRequest req;
            GetSignRequest(r, req);
            if (!r.Done()) return false;
            TokenSignature sig;
            PutResult(w, backend.Sign(req, sig));
            PutSignature(w, sig);
            break;
        }
        case TokenCall::SignPrepared: {
            TokenObjectRef object;
            GetObject(r, object);
            const std::string input = r.Bytes();
            if (!r.Done()) return false;
            TokenSignature sig;
            PutResult(w, backend.SignPrepared(object, input, sig));
            PutSignature(w, sig);
            break;
        }
        case TokenCall::Encrypt:
        case TokenCall::Decrypt: {
            TokenObjectRef object;
            GetObject(r, object);
            const std::string in = r.Bytes();
            if (!r.Done()) return false;
            std::string out;
            PutResult(w, call == TokenCall::Encrypt ? backend.Encrypt(object, in, out)
                                                    : backend.Decrypt(object, in, out));
            w.Bytes(out);
            break;
        }
        case TokenCall::GenerateRequest: {
            csr_t req;
            GetCertRequest(r, req);
            std::string makerPin = r.Bytes();
            if (!r.Done()) return false;
            // The back end keeps a refusal while the PIN stays the same.
            backend.UseMakerPin(makerPin);
            OPENSSL_cleanse(&makerPin[0], makerPin.size());
            std::string der;
            PutResult(w, backend.GenerateRequest(req, der));
            w.Bytes(der);
            break;
        }
        case TokenCall::Import: {
            TokenImport in;
            GetImport(r, in);
            if (!r.Done()) return false;
            PutResult(w, backend.Import(in));
            break;
        }
        default: return false;
    }
    reply = std::move(w.Buffer());
    return true;
}

int ServeTokenCalls(TokenBackend* backend, const TokenHostHello& hello, int fd,
                    std::atomic<bool>* inCall) {
    if (SendHostMessage(fd, EncodeHello(hello), -1) != TransferStatus::Ok) return 1;
    if (backend == nullptr) return 0;
    std::string request, reply;
    for (;;) {
        TransferStatus st = ReceiveHostMessage(fd, request, -1);
        if (st == TransferStatus::Closed) return 0;
        if (st != TransferStatus::Ok) return 1;
        if (inCall) *inCall = true;
        const bool answered = AnswerTokenCall(*backend, request, reply);
        if (inCall) *inCall = false;
        if (!answered) {
            std::fprintf(stderr, "sealgate-token-host: a request it cannot read (%zu bytes)\n",
                         request.size());
            return 1;
        }
        if (SendHostMessage(fd, reply, -1) != TransferStatus::Ok) return 0;
    }
}
