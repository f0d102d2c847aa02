/*
 * Carries calls on a token back end as byte messages and answers them on the host's side. One
 * field list per record serves both directions: Put runs it with a FieldWriter and Get with a
 * FieldReader, so the order of the bytes cannot differ between them. ServeTokenCalls sends the
 * hello, then repeats receive, AnswerTokenCall and send on one thread, so calls never overlap.
 * AnswerTokenCall reads the inputs, checks that the message ended there, and only then runs the
 * back end. The reply is the TokenResult followed by the outputs.
 */
#include "token/TokenHostProtocol.h"

#include <openssl/crypto.h>

#include <cstdio>

// There is no default case, so a compiler that warns about switches can point out a call added to
// the enumeration but not here. A number outside the list falls through to the last return.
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

// Each record's field list, the one place its layout is written down. The
// same list writes a record (FieldWriter) and reads it back (FieldReader).
template <typename V>
void Fields(V& v, TokenResult& res) {
    // The reader takes numbers up to NotFound and turns a larger one into Failed. A status added
    // after NotFound would therefore arrive as Failed until this line names it.
    v.U8Enum(res.status, TokenStatus::NotFound, TokenStatus::Failed);
    v(res.code);
}

template <typename V>
void Fields(V& v, TokenObjectRef& o) {
    v(o.container);
    v(o.der);
    v(o.id);
    v(o.label);
}

template <typename V>
void Fields(V& v, TokenCertificate& c) {
    Fields(v, c.ref);
    v(c.der);
}

template <typename V>
void Fields(V& v, TokenLoginState& s) {
    v(s.loggedIn);
    v(s.pinPad);
    v(s.triesLeft);
}

template <typename V>
void Fields(V& v, TokenSignRequest& s) {
    Fields(v, s.object);
    v(s.message);
    v(s.digest);
    // FT is the highest number taken here; a larger byte reads as Standard.
    v.U8Enum(s.maker, MakerCall::FT, MakerCall::Standard);
    v(s.signingKey);
}

template <typename V>
void Fields(V& v, TokenSignature& s) {
    v(s.signature);
    v(s.certificate);
    v(s.container);
    v(s.plain);
}

template <typename V>
void Fields(V& v, csr_t& c) {
    v(c.keyLabel);
    v(c.bExportable);
    v(c.keySize);
    v(c.keySerial);
    v(c.notAfter);
    // These strings travel by position alone, with no name beside them. Changing the order or
    // adding one changes the message, so the service and the host must be built from the same
    // list.
    for (std::string* s : {&c.CN, &c.O, &c.OU, &c.C, &c.E, &c.ST, &c.L}) v(*s);
    // The arguments are lowest, highest and fallback: a number below HASH_NULL or above
    // HASH_SHA256 reads as HASH_NULL.
    v.I32Enum(c.hash, HASH_NULL, HASH_SHA256, HASH_NULL);
}

template <typename V>
void Fields(V& v, TokenImport& i) {
    v(i.certificate);
    v(i.withKeyPair);
    v(i.wrappedKey);
    v(i.encryptedKeyPair);
}

template <typename V>
void Fields(V& v, TokenHostHello& h) {
    // Both codes are sent even when opening failed, as their zero defaults, so the reader needs no
    // condition.
    Fields(v, h.opened);
    v(h.pinIncorrectCode);
    v(h.notLoggedInCode);
}

template <typename V, typename R>
void Fields(V& v, std::vector<R>& list) {
    // The visitor does the looping, because writing walks a list that exists while reading has to
    // build one.
    v.List(list);
}

namespace {

// Writes the fields a field list names. It only reads the record, which
// Put hands over without its const.
struct FieldWriter {
    MessageWriter& w;
    // The field's declared type picks the overload and with it the form in the message, so
    // changing a member's type in a record changes the protocol too.
    void operator()(const std::string& v) { w.Bytes(v); }
    void operator()(bool v) { w.Bool(v); }
    void operator()(int32_t v) { w.I32(v); }
    void operator()(uint32_t v) { w.U32(v); }
    // An enumeration as one byte, or as four.
    template <typename E>
    void U8Enum(E v, E, E) {
        w.U8(static_cast<uint8_t>(v));
    }
    template <typename E>
    void I32Enum(E v, E, E, E) {
        w.I32(static_cast<int32_t>(v));
    }
    template <typename R>
    void List(std::vector<R>& list) {
        // The count goes first so that the reader knows where the list ends. Two certificates are
        // written as 2, then container, der, id, label and the certificate's own der for each.
        w.U32(static_cast<uint32_t>(list.size()));
        for (R& item : list) Fields(*this, item);
    }
};

// Reads them back in the same order. A value outside an enumeration's range
// reads as its fallback.
struct FieldReader {
    MessageReader& r;
    void operator()(std::string& v) { v = r.Bytes(); }
    void operator()(bool& v) { v = r.Bool(); }
    void operator()(int32_t& v) { v = r.I32(); }
    void operator()(uint32_t& v) { v = r.U32(); }
    template <typename E>
    void U8Enum(E& v, E last, E fallback) {
        const uint8_t read = r.U8();
        // The range is tested on the plain byte, before the cast. A byte is never below zero, so
        // only the upper end needs a test.
        v = read <= static_cast<uint8_t>(last) ? static_cast<E>(read) : fallback;
    }
    template <typename E>
    void I32Enum(E& v, E first, E last, E fallback) {
        const int32_t read = r.I32();
        v = read >= static_cast<int32_t>(first) && read <= static_cast<int32_t>(last)
                ? static_cast<E>(read)
                : fallback;
    }
    // The count comes from the message, so no memory is reserved from it: items are added one by
    // one and the loop stops once the reader has failed. The item being read at that moment stays
    // in the list, so callers must check Done() before they use it.
    template <typename R>
    void List(std::vector<R>& list) {
        list.clear();
        const uint32_t count = r.U32();
        for (uint32_t i = 0; i < count && !r.Failed(); ++i) {
            list.emplace_back();
            Fields(*this, list.back());
        }
    }
};

}  // namespace

// Appends to what the writer already holds, which is how AnswerTokenCall places a result and its
// outputs in one reply.
template <typename R>
void Put(MessageWriter& w, const R& record) {
    FieldWriter writer{w};
    Fields(writer, const_cast<R&>(record));
}

// Reports no error itself. The caller reads all its fields and then asks r.Done(); until that
// holds, the record may be only partly filled.
template <typename R>
void Get(MessageReader& r, R& record) {
    FieldReader reader{r};
    Fields(reader, record);
}

// The records that cross.
#define SEALGATE_HOST_RECORD(R)                     \
    template void Put<R>(MessageWriter&, const R&); \
    template void Get<R>(MessageReader&, R&);
// The template bodies are in this file, so other files can link only to the instances made here,
// and a new record needs its own line. The hello needs none, since EncodeHello and DecodeHello are
// its users.
SEALGATE_HOST_RECORD(TokenResult)
SEALGATE_HOST_RECORD(TokenObjectRef)
SEALGATE_HOST_RECORD(std::vector<TokenCertificate>)
SEALGATE_HOST_RECORD(TokenLoginState)
SEALGATE_HOST_RECORD(TokenSignRequest)
SEALGATE_HOST_RECORD(TokenSignature)
SEALGATE_HOST_RECORD(csr_t)
SEALGATE_HOST_RECORD(TokenImport)
#undef SEALGATE_HOST_RECORD

std::string EncodeHello(const TokenHostHello& hello) {
    MessageWriter w;
    Put(w, hello);
    return std::move(w.Buffer());
}

bool DecodeHello(const std::string& message, TokenHostHello& hello) {
    MessageReader r(message);
    Get(r, hello);
    // On false the hello may already be partly filled and must not be used.
    return r.Done();
}

namespace {

// Reads a Login request's PIN straight into a SecretText and wipes the request.
bool readPin(MessageReader& r, std::string& request, SecretText& pin) {
    const char* data = nullptr;
    size_t len = 0;
    // The view refers to bytes of the request, so the PIN must be copied into pin before the wipe
    // below. A failure at one step skips the later ones.
    const bool ok = r.BytesView(data, len) && r.Done() && pin.assign(data, len);
    // Runs on failure as well, so a malformed Login request is wiped too.
    WipeMessage(request);
    return ok;
}

}  // namespace

// False means the request could not be read. A call that the token refuses still returns true,
// with the refusal in the reply's TokenResult.
bool AnswerTokenCall(TokenBackend& backend, std::string& request, std::string& reply) {
    MessageReader r(request);
    MessageWriter w;
    reply.clear();
    // The enumeration's underlying type is uint8_t, so the cast is defined for any byte; an
    // unknown number ends in the default case.
    const auto call = static_cast<TokenCall>(r.U8());
    switch (call) {
        case TokenCall::Open:
        case TokenCall::Reconnect:
        case TokenCall::Reset:
        case TokenCall::LoginOnPinPad:
        case TokenCall::PresentEmptyPin: {
            // These calls have no inputs, so anything after the call number makes the request
            // malformed.
            if (!r.Done()) return false;
            TokenResult res = call == TokenCall::Open            ? backend.Open()
                              : call == TokenCall::Reconnect     ? backend.Reconnect()
                              : call == TokenCall::Reset         ? backend.Reset()
                              : call == TokenCall::LoginOnPinPad ? backend.LoginOnPinPad()
                                                                 : backend.PresentEmptyPin();
            Put(w, res);
            break;
        }
        case TokenCall::Close:
            if (!r.Done()) return false;
            backend.Close();
            Put(w, TokenResult::Ok());
            break;
        case TokenCall::ListCertificates: {
            if (!r.Done()) return false;
            std::vector<TokenCertificate> list;
            // The call must finish before the list is written, hence two statements. The list
            // follows a failed result as well, so the reply's layout does not depend on the
            // status.
            Put(w, backend.ListCertificates(list));
            Put(w, list);
            break;
        }
        case TokenCall::ReadCertificate: {
            TokenObjectRef object;
            Get(r, object);
            const bool signing = r.Bool();
            if (!r.Done()) return false;
            std::string der;
            Put(w, backend.ReadCertificate(object, signing, der));
            w.Bytes(der);
            break;
        }
        case TokenCall::DeviceNames: {
            if (!r.Done()) return false;
            std::vector<std::string> names;
            Put(w, backend.DeviceNames(names));
            w.Strings(names);
            break;
        }
        case TokenCall::Login: {
            SecretText pin;
            if (!readPin(r, request, pin)) return false;
            // Goes out as -1 when the back end does not set it.
            int32_t triesLeft = -1;
            Put(w, backend.Login(pin, triesLeft));
            w.I32(triesLeft);
            break;
        }
        case TokenCall::LoginState: {
            if (!r.Done()) return false;
            TokenLoginState state;
            Put(w, backend.LoginState(state));
            Put(w, state);
            break;
        }
        case TokenCall::Sign: {
            TokenSignRequest req;
            Get(r, req);
            if (!r.Done()) return false;
            TokenSignature sig;
            Put(w, backend.Sign(req, sig));
            Put(w, sig);
            break;
        }
        case TokenCall::SignPrepared: {
            TokenObjectRef object;
            Get(r, object);
            const std::string input = r.Bytes();
            if (!r.Done()) return false;
            TokenSignature sig;
            Put(w, backend.SignPrepared(object, input, sig));
            Put(w, sig);
            break;
        }
        case TokenCall::Encrypt:
        case TokenCall::Decrypt: {
            TokenObjectRef object;
            Get(r, object);
            const std::string in = r.Bytes();
            if (!r.Done()) return false;
            std::string out;
            Put(w, call == TokenCall::Encrypt ? backend.Encrypt(object, in, out)
                                              : backend.Decrypt(object, in, out));
            w.Bytes(out);
            break;
        }
        case TokenCall::GenerateRequest: {
            csr_t req;
            Get(r, req);
            std::string makerPin = r.Bytes();
            if (!r.Done()) return false;
            // The back end keeps a refusal while the PIN stays the same.
            backend.UseMakerPin(makerPin);
            // An optimiser may drop an ordinary overwrite of a string that is not read again, but
            // not OPENSSL_cleanse. With an empty PIN the length is 0 and nothing is written.
            OPENSSL_cleanse(&makerPin[0], makerPin.size());
            std::string der;
            Put(w, backend.GenerateRequest(req, der));
            w.Bytes(der);
            break;
        }
        case TokenCall::Import: {
            TokenImport in;
            Get(r, in);
            if (!r.Done()) return false;
            Put(w, backend.Import(in));
            break;
        }
        default: return false;
    }
    // Filled only here, so the early returns leave the reply empty.
    reply = std::move(w.Buffer());
    return true;
}

int ServeTokenCalls(TokenBackend* backend, const TokenHostHello& hello, int fd,
                    std::atomic<bool>* inCall) {
    // The hello goes out even without a back end, since it tells the service why opening failed.
    // The host then ends with 0, as the failure has been reported.
    if (SendHostMessage(fd, EncodeHello(hello), -1) != TransferStatus::Ok) return 1;
    if (backend == nullptr) return 0;
    std::string request, reply;
    for (;;) {
        TransferStatus st = ReceiveHostMessage(fd, request, -1);
        if (st == TransferStatus::Closed) return 0;
        if (st != TransferStatus::Ok) return 1;
        // True only around the back end call, not while waiting for a request: the watcher thread
        // ends the process at once only while this is set.
        if (inCall) *inCall = true;
        const bool answered = AnswerTokenCall(*backend, request, reply);
        if (inCall) *inCall = false;
        if (!answered) {
            std::fprintf(stderr, "sealgate-token-host: a request it cannot read (%zu bytes)\n",
                         request.size());
            return 1;
        }
        // A reply that cannot be sent counts as the service having left, which is an ordinary end.
        if (SendHostMessage(fd, reply, -1) != TransferStatus::Ok) return 0;
    }
}
