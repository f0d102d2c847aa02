#pragma once
// SkfBackend: TokenBackend over one SKF library (GM/T 0016) and the first
// device and application it offers. Certificates are named by their
// container; the back end keeps the device and application open, so a login
// made on the application holds for every later key use.
//
// Certificates read from the token are kept per container and kind (signing
// or encryption): a certificate read on a USB token takes tens of
// milliseconds, and pages read the same ones again and again. So is what a
// signature would otherwise ask the token each time: the container's type,
// that its signing key pair is there, the length of its RSA signatures.
// Every listing reads certificates and types afresh; our own writes (Import,
// GenerateRequest), Reset, Close and a removal of the token drop all of it.
#include <map>
#include <string>

#include "skf/CSKFProvider.h"
#include "token/TokenBackend.h"

class SkfBackend final : public TokenBackend {
public:
    // The library, already opened (and checked) by the caller; nothing is
    // loaded before Open.
    explicit SkfBackend(LibraryFile file);

    int Type() const override { return kTokenSkf; }
    TokenResult Open() override;
    TokenResult Reconnect() override;
    TokenResult Reset() override;
    void Close() override;

    TokenResult ListCertificates(std::vector<TokenCertificate>& out) override;
    TokenResult ReadCertificate(const TokenObjectRef& object, bool signing,
                                std::string& der) override;
    TokenResult DeviceNames(std::vector<std::string>& out) override;

    TokenResult Login(const SecretText& pin, int32_t& triesLeft) override;
    TokenResult LoginOnPinPad() override;
    TokenResult PresentEmptyPin() override;
    TokenResult LoginState(TokenLoginState& out) override;
    uint32_t PinIncorrectCode() const override { return SAR_PIN_INCORRECT; }
    uint32_t NotLoggedInCode() const override { return SAR_USER_NOT_LOGGED_IN; }

    TokenResult Sign(const TokenSignRequest& request, TokenSignature& out) override;
    TokenResult SignPrepared(const TokenObjectRef& object, const std::string& input,
                             TokenSignature& out) override;
    TokenResult Encrypt(const TokenObjectRef& object, const std::string& plain,
                        std::string& cipher) override;
    TokenResult Decrypt(const TokenObjectRef& object, const std::string& cipher,
                        std::string& plain) override;

    TokenResult GenerateRequest(const csr_t& request, std::string& der) override;
    void UseMakerPin(const std::string& pin) override { m_skf.SetMakerPin(pin); }
    TokenResult Import(const TokenImport& in) override;

private:
    // How a container is opened: for an RSA or an SM2 signature (Init or
    // Init_SM3 with its name, which may settle on another container), or
    // the container itself whatever its algorithm.
    enum class Bind { Rsa, Sm2, Own };
    // The library's code of opening it; a removal code is noted.
    ULONG bind(const std::string& container, Bind how);
    // Notes `rv` (a removal reconnects on the next call) and types it.
    TokenResult note(ULONG rv);
    // Opens the token again after a removal, forgetting the certificates
    // kept from before it; the library's code.
    ULONG reconnect();
    // The signing (or encryption) certificate of the container open now:
    // the one kept, else read from the token and kept. The token's code.
    ULONG exportCertificate(bool signing, std::string& der);
    // Whether the signing certificate of the container open now is kept.
    bool signingCertificateKept() const;
    // Drops everything kept of the token's containers.
    void forget();

    // What is kept of a container besides its certificates.
    struct Kept {
        int type = -1;                // SKF_CONTAINER_RSA or _ECC; -1 not known
        bool signingKeySeen = false;  // its signing key pair exported or used
        ULONG signatureLength = 0;    // what the library reported for its RSA signatures
    };
    // The one of the container open now.
    Kept& keptNow() { return m_kept[m_skf.CurrentContainer()]; }

    CSKFProvider m_skf;
    bool m_loggedIn = false;
    // Per container and way of binding, where that binding last led, so the
    // back end is bound again only when it is somewhere else now.
    std::map<std::pair<std::string, Bind>, std::string> m_boundTo;
    // The DER certificates kept, by container and signing (true) or encryption.
    std::map<std::pair<std::string, bool>, std::string> m_certs;
    std::map<std::string, Kept> m_kept;
};
