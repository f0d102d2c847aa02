#pragma once
// A certificate on a token, named by value on the token's back end
// (TokenBackend): information, signing with the flags word, verification,
// encryption and decryption.
#include <memory>
#include <string>

#include "provider/CertificateInfo.h"
#include "provider/ProviderResult.h"
#include "provider/TokenSettings.h"
#include "token/TokenBackend.h"

class CCertificate {
public:
    // `settings`: how its token is logged in to (the PIN dialog, pin.present_empty).
    CCertificate(bool bsign, std::shared_ptr<const TokenSettings> settings);
    ~CCertificate();
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;

    // Binds this object to `object` on `backend`, which it shares with the
    // provider and the other certificates of the token.
    bool InitializeWith(std::shared_ptr<TokenBackend> backend, TokenObjectRef object);
    bool valid() const;

    std::string toDer();
    std::string toString();
    bool isgmcert();
    bool GetInfo(certificate_info_t* info, int certid);

    // Done; Failed (unbound, empty message, or signed data that does not
    // verify); TokenFailed; LoginFailed when the login it asked for failed.
    ProviderResult sign(const std::string& msg, unsigned flags, std::string& sig);
    bool verify(const std::string& msg, const std::string& sig, unsigned long flags);
    // The same against `digest`, the digest of the message made elsewhere
    // with the digest of object number `digestNid` (SM_OID_SM3 for
    // SM2). SM2 signed data is checked through its signed attributes.
    bool verifyDigest(int digestNid, const std::string& digest, const std::string& sig,
                      unsigned long flags);
    // A message known by its `digest` signed on the token and checked with
    // the certificate before it is handed out. `raw` false: detached signed
    // data with signed attributes (see DigestSignedData); RSA keys sign the
    // attributes' DigestInfo with the message's digest, SM2 keys with SM3
    // and the signer ID. `raw` true (RSA only): the bare PKCS #1 v1.5
    // signature over the digest's DigestInfo. Done; NotRun (unbound, no
    // certificate); NotOffered, a digest or form this key or token cannot
    // sign; else as `sign`.
    ProviderResult signDigest(int digestNid, const std::string& digest, bool raw, std::string& out);
    // Done, Failed (unbound), TokenFailed, or (decrypt) LoginFailed.
    ProviderResult encrypt(const std::string& msg, int flags, std::string& out);
    ProviderResult decrypt(const std::string& cipher, int flags, std::string& out);
    // Logs in to the certificate's token with `pin` (setPin): Done,
    // LoginFailed with the token's result, or NotRun when there is no token
    // session to log in on; `triesLeft` gets the tries the token reports
    // after a wrong PIN, else -1.
    ProviderResult login(const char* pin, long& triesLeft);
    // Logs in with the PIN the person types in the dialog (the token's own
    // rules apply), answered as login(); no PIN typed is LoginFailed with
    // the token's "not logged in" code.
    ProviderResult loginAskingPerson(long& triesLeft);
    // The user PIN's tries left as the token reports them now: SKF counts
    // them; PKCS#11 tells only 1 (the final try) and 0 (locked); -1 unknown.
    long pinTriesLeft();
    // A login refused as a wrong PIN is (LoginFailed with the token's own
    // SAR_PIN_INCORRECT or CKR_PIN_INCORRECT), without asking the token.
    ProviderResult wrongPin() const;
    // The common name shown when the person is asked about this certificate.
    std::string subjectName();

private:
    // Wraps the token's signature `sig` into the signed data of `form`
    // with `certDer`, and refuses (-1, `sig` empty, a log line) signed data
    // that does not verify with it. `checked` false: a maker call that
    // defines its own input, packed unchecked. `where` names the signer in
    // the log line.
    ProviderResult packSigned(const std::string& msg, unsigned flags, int form, int nid,
                              const std::string& certDer, bool checked, const std::string& where,
                              std::string& sig);
    // Signs `input` with SignPrepared, asking for the PIN as `sign` does:
    // Done, NotOffered when the token cannot sign it, TokenFailed, or
    // LoginFailed.
    ProviderResult signPrepared(const std::string& input, std::string& sig);
    // Hands `signature` out when it verifies over `digest` (bare when
    // `raw`, else detached signed data): Done, else Failed with a log line.
    ProviderResult checkedDigestSignature(int digestNid, const std::string& digest,
                                          std::string signature, bool raw, std::string& out);
    // Runs a key use, asking for the PIN once when the token wants a login;
    // a failed login's result goes to m_login.
    template <typename Call>
    TokenResult withLogin(Call call);
    // `outcome` for this certificate's family, with the token's result.
    ProviderResult result(Outcome outcome, TokenResult token = TokenResult::Ok()) const;

    std::shared_ptr<const TokenSettings> m_settings;
    std::shared_ptr<TokenBackend> m_backend;
    TokenObjectRef m_object;
    bool m_bsign;
    TokenResult m_login;  // the login asked for during the last key use
};
