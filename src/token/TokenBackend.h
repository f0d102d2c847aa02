#pragma once
// TokenBackend: everything the service asks of one token library (an SKF
// library or a PKCS#11 module) and the token it opened, in plain values only,
// so that the same calls can be answered in this process or by a token host
// across a socket. Nothing here asks the person anything: a call that needs a
// login answers NotLoggedIn, the caller asks for the PIN, calls Login and
// repeats the call once.
//
// Objects are named by value (TokenObjectRef), so that a new back end on the
// same token (after a removal, or a new host after a crash) finds them again.
// Every call is made on one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/CertRequestRecord.h"
#include "codec/LibraryFile.h"
#include "codec/SecretText.h"

// The library families, numbered as the pages' getProvider "type" numbers them.
enum TokenType : int { kTokenSkf = 3, kTokenPkcs11 = 4 };

// What became of a call, in the service's own terms.
enum class TokenStatus : uint8_t {
    Ok = 0,
    Failed,        // the token (or the library) refused; `code` says how
    NotLoggedIn,   // the call needs a login first
    PinIncorrect,  // Login: a wrong PIN
    PinLocked,     // Login: the PIN is locked
    Removed,       // the token is out (or its session died with it)
    NotSupported,  // this family or this library does not offer the call
    BadInput,      // the caller's input cannot be used (nothing was done)
    NotFound,      // the object named is no longer on the token
};

// A call's result: the status, and the token's own code (SAR_* or CK_RV)
// unchanged; `code` is 0 when the token gave none (or said OK).
struct TokenResult {
    TokenStatus status = TokenStatus::Failed;
    uint32_t code = 0;

    bool ok() const { return status == TokenStatus::Ok; }
    static TokenResult Ok() { return {TokenStatus::Ok, 0}; }
    static TokenResult Of(TokenStatus status, uint32_t code) { return {status, code}; }
};

// Names one certificate and its key pair on a token, by value.
//  SKF: `container` is the container's name (the other members are empty).
//  PKCS#11: `der` is the certificate object's value (CKA_VALUE), which finds
//  it again; `id` (CKA_ID) and `label` (CKA_LABEL) are as read, for logs.
struct TokenObjectRef {
    std::string container;
    std::string der;
    std::string id;
    std::string label;
};

// One listed certificate: its reference and its DER (SKF: the container's
// signing certificate; containers without one are not listed).
struct TokenCertificate {
    TokenObjectRef ref;
    std::string der;
};

// The token's login as the service needs it to ask the person.
struct TokenLoginState {
    bool loggedIn = false;   // a login made through this back end holds now
    bool pinPad = false;     // the token reads the PIN itself: use LoginOnPinPad
    int32_t triesLeft = -1;  // user PIN tries left; SKF counts them, PKCS#11
                             // tells only 1 (the final try) and 0 (locked); -1 unknown
};

// The signing call of a token maker's library that a signature uses. The
// SM2 path offers all of them; the RSA path all but Ex (Ex there signs as
// Standard). PKCS#11 has only Standard.
enum class MakerCall : uint8_t { Standard = 0, Ex, WDC1, TDR, FT };

// A signature over `message` with the key of `object`.
struct TokenSignRequest {
    TokenObjectRef object;
    std::string message;
    int digest = HASH_SHA1;  // a hash_algo_t; HASH_SM3 signs SM2 with SM3 and the signer ID
    MakerCall maker = MakerCall::Standard;
    bool signingKey = true;  // WDC1: the signing key pair (else the encryption one)
};

struct TokenSignature {
    std::string signature;  // RSA: the PKCS #1 v1.5 bytes; SM2: r || s (64 bytes)
    // The DER certificate of the key that signed. On SKF the flags may lead
    // the library to another container than `object` names; this is that
    // container's certificate (empty when it cannot be read).
    std::string certificate;
    // SKF: the container that signed (for log lines); empty on PKCS#11.
    std::string container;
    // False when the maker's call defines its own output (the wrapped FT text,
    // the WDC1 SM2 hash-handle call): it is packed as it is and not checked.
    bool plain = true;
};

// A certificate to import. `withKeyPair` false: the signing certificate of
// the key pair it holds. True (SKF): an encryption certificate with its
// enveloped key pair, `wrappedKey` and `encryptedKeyPair`.
struct TokenImport {
    std::string certificate;  // DER
    bool withKeyPair = false;
    std::string wrappedKey;
    std::string encryptedKeyPair;
};

class TokenBackend {
public:
    virtual ~TokenBackend() = default;

    // kTokenSkf or kTokenPkcs11.
    virtual int Type() const = 0;

    // Open: opens the first device and application (SKF) or the first slot's
    // token (PKCS#11); OpenTokenBackend has called it once. Ok, else the
    // library's code (Removed while the token is out).
    virtual TokenResult Open() = 0;
    // Reconnect: after a removal, opens the token again (objects listed
    // before are found again by their references). Ok when nothing was lost
    // or the token is back; Removed with the token's code while it is out.
    virtual TokenResult Reconnect() = 0;
    // Reset: closes and opens the token from scratch (SKF; PKCS#11 as
    // Reconnect). Removed with the code while the token is out.
    virtual TokenResult Reset() = 0;
    // Close: closes sessions, handles and the library's use of the token.
    virtual void Close() = 0;

    // ListCertificates: every certificate with a key pair, in the token's
    // order. Ok (also for an empty list on PKCS#11). SKF: the result of the
    // last container's certificate read (so an empty list may carry the
    // token's code), or the container list's failure.
    virtual TokenResult ListCertificates(std::vector<TokenCertificate>& out) = 0;
    // ReadCertificate: the object's certificate as the token holds it now
    // (signing true: the signing one, else the encryption one; PKCS#11 has
    // one). Ok, or the token's code; `der` is untouched on failure.
    virtual TokenResult ReadCertificate(const TokenObjectRef& object, bool signing,
                                        std::string& der) = 0;
    // DeviceNames: the SKF library's device names (NotSupported on PKCS#11).
    // Ok or the library's code.
    virtual TokenResult DeviceNames(std::vector<std::string>& out) = 0;

    // Login: presents the user PIN (the caller wipes `pin`). Ok,
    // PinIncorrect / PinLocked with the token's code and `triesLeft` set when
    // the token says (else -1), or Failed / Removed. The login belongs to the
    // token: it holds for every later key use through this back end.
    virtual TokenResult Login(const SecretText& pin, int32_t& triesLeft) = 0;
    // LoginOnPinPad: lets the token's own PIN pad ask (PKCS#11 protected
    // authentication path); NotSupported where there is none.
    virtual TokenResult LoginOnPinPad() = 0;
    // PresentEmptyPin: presents the empty user PIN to a token set up with
    // one (SKF; NotSupported on PKCS#11, where a wrong try would count).
    virtual TokenResult PresentEmptyPin() = 0;
    // LoginState: whether logged in, a PIN pad, the tries left. Ok or the code.
    virtual TokenResult LoginState(TokenLoginState& out) = 0;
    // The token's own code for a wrong PIN (SAR_PIN_INCORRECT, CKR_PIN_INCORRECT).
    virtual uint32_t PinIncorrectCode() const = 0;
    // The token's own "not logged in" code (SAR_USER_NOT_LOGGED_IN,
    // CKR_USER_NOT_LOGGED_IN): what a call answers when no PIN was typed.
    virtual uint32_t NotLoggedInCode() const = 0;

    // Sign: a signature of `request.message` with the object's key. Ok,
    // NotLoggedIn (with the token's code), Removed, NotFound, or Failed.
    virtual TokenResult Sign(const TokenSignRequest& request, TokenSignature& out) = 0;
    // SignPrepared: signs input that is already digested. RSA: `input` is a
    // DER DigestInfo, signed PKCS #1 v1.5 (any digest). SM2: `input` is the
    // 32-byte SM3 value e, signed as it is. Results as Sign; `out.certificate`
    // is the object's.
    virtual TokenResult SignPrepared(const TokenObjectRef& object, const std::string& input,
                                     TokenSignature& out) = 0;
    // Encrypt / Decrypt: RSA PKCS #1 v1.5 with the object's key pair
    // (NotSupported on SKF and for SM2 keys). Results as Sign.
    virtual TokenResult Encrypt(const TokenObjectRef& object, const std::string& plain,
                                std::string& cipher) = 0;
    virtual TokenResult Decrypt(const TokenObjectRef& object, const std::string& cipher,
                                std::string& plain) = 0;

    // GenerateRequest: a new key pair (SKF: in a new container of a random
    // name, SM2 or RSA as the library makes it; PKCS#11: RSA 2048) and its
    // PKCS #10 request signed on the token, as DER into `der`. Ok,
    // NotLoggedIn, or Failed with the token's code.
    virtual TokenResult GenerateRequest(const csr_t& request, std::string& der) = 0;
    // UseMakerPin: the token maker's PIN (skf.maker_pin) that SKF key
    // generation presents first; empty presents none. Once the token refused
    // it, the same PIN is not presented again. Other families ignore it.
    virtual void UseMakerPin(const std::string& /*pin*/) {}
    // Import: writes an issued certificate next to its key pair. SKF: into
    // the container open now (the one used last). BadInput when the
    // certificate does not hold a key pair's public key (nothing written),
    // else Ok, NotLoggedIn, or Failed with the token's code.
    virtual TokenResult Import(const TokenImport& in) = 0;
};

// Loads the library from `file` (already checked by the caller) as `type`
// and opens its token. Null with `result` saying why when the library cannot
// be loaded or opens no token; else the back end, with `result` Ok.
std::unique_ptr<TokenBackend> OpenTokenBackend(int type, LibraryFile file, TokenResult& result);
