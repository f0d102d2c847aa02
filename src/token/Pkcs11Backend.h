#pragma once
// Pkcs11Backend: TokenBackend over one PKCS#11 module and the token in its
// first slot. Certificates are named by their value (CKA_VALUE) and found
// again by it in a new session after the old one died with the token. The
// back end keeps one session open; a login holds for the token's every
// session, so it holds for every later key use.
//
// The objects found in the session are kept with their values (which name
// them), so a kept certificate is read again without a token call. Every
// listing finds them afresh; our own writes (Import, GenerateRequest), a new
// session (after a removal) and Close drop them.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "token/TokenBackend.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {
class Cert;
class Pkcs11Dll;
class Session;
class Slot;
}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate

class Pkcs11Backend final : public TokenBackend {
public:
    // The module, already opened (and checked) by the caller; nothing is
    // loaded before Open.
    explicit Pkcs11Backend(LibraryFile file);
    ~Pkcs11Backend() override;

    int Type() const override { return kTokenPkcs11; }
    TokenResult Open() override;
    TokenResult Reconnect() override;
    TokenResult Reset() override { return Reconnect(); }
    void Close() override;

    // Opens a new session for the listing (the one before closes), so that
    // a token put back in is listed afresh. Ok, also for no certificate;
    // Removed while the token is out.
    TokenResult ListCertificates(std::vector<TokenCertificate>& out) override;
    // The object's value as the token holds it; the reference's own value
    // while the token cannot be read (there is no encryption certificate).
    TokenResult ReadCertificate(const TokenObjectRef& object, bool signing,
                                std::string& der) override;
    TokenResult DeviceNames(std::vector<std::string>& out) override;

    TokenResult Login(const SecretText& pin, int32_t& triesLeft) override;
    TokenResult LoginOnPinPad() override;
    TokenResult PresentEmptyPin() override;
    TokenResult LoginState(TokenLoginState& out) override;
    uint32_t PinIncorrectCode() const override { return CKR_PIN_INCORRECT; }
    uint32_t NotLoggedInCode() const override { return CKR_USER_NOT_LOGGED_IN; }

    TokenResult Sign(const TokenSignRequest& request, TokenSignature& out) override;
    TokenResult SignPrepared(const TokenObjectRef& object, const std::string& input,
                             TokenSignature& out) override;
    TokenResult Encrypt(const TokenObjectRef& object, const std::string& plain,
                        std::string& cipher) override;
    TokenResult Decrypt(const TokenObjectRef& object, const std::string& cipher,
                        std::string& plain) override;

    // Key pairs are made and certificates imported in the session of the
    // last listing only: NotFound before the first one.
    TokenResult GenerateRequest(const csr_t& request, std::string& der) override;
    TokenResult Import(const TokenImport& in) override;

private:
    using Cert = sealgate::crypto::pkcs11::Cert;
    using Session = sealgate::crypto::pkcs11::Session;

    // Notes a removal code (the next call opens a new session) and types `rv`.
    TokenResult note(CK_RV rv);
    // A session of the last listing that is still alive: after a removal a
    // new one, in which the listed objects are looked up again. False when
    // there was no listing or no session can be opened.
    bool liveSession();
    // The session, or a new one when there is none yet.
    bool anySession();
    // Replaces the session with a new one (closing the old after), and
    // forgets the objects found in the old one.
    CK_RV openSession();
    // The certificate object `ref` names in the session now, looked up by
    // its value; null when it is not on the token.
    Cert* find(const TokenObjectRef& ref);
    // Whether the object `ref` names was found in this session and is kept.
    bool kept(const TokenObjectRef& ref) const;
    // Runs a key use on the object: again in a new session after a removal
    // code, again after forgetting a key looked up before a login; answers
    // NotLoggedIn when the token wants a login first.
    TokenResult useKey(const TokenObjectRef& ref, const std::function<CK_RV(Cert&)>& use);
    // Whether a failed call `rv` wants a login: CKR_USER_NOT_LOGGED_IN, or
    // any failure on a token that requires a login and is not logged in
    // (such a token hides its private keys).
    bool wantsLogin(CK_RV rv);
    void forgetKeys();

    LibraryFile m_file;  // until Open loads it
    std::unique_ptr<sealgate::crypto::pkcs11::Pkcs11Dll> m_dll;
    std::unique_ptr<sealgate::crypto::pkcs11::Slot> m_slot;
    std::shared_ptr<Session> m_session;
    bool m_lost = false;  // the session died with the token
    // The certificate objects found in the session, with their values.
    std::vector<std::pair<std::string, std::unique_ptr<Cert>>> m_certs;
};
