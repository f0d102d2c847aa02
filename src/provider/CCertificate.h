#pragma once
// A certificate on a token, bound either to a container of an SKF token
// (through the provider's shared back end) or to a PKCS#11 certificate
// object: information, signing with the flags word, verification,
// encryption and decryption.
#include <memory>
#include <string>

#include "provider/CertificateInfo.h"

class CSKFProvider;
namespace tarvex {
namespace crypto {
namespace pkcs11 {
class Cert;
}
}  // namespace crypto
}  // namespace tarvex

// Keeps a PKCS#11 session open while anything holds it; closes it after.
struct Pkcs11SessionLease;

class CCertificate {
public:
    explicit CCertificate(bool bsign);
    ~CCertificate();
    CCertificate(const CCertificate&) = delete;
    CCertificate& operator=(const CCertificate&) = delete;

    bool InitializeWith(std::shared_ptr<CSKFProvider> skf, const std::string& container);
    bool InitializeWith(std::unique_ptr<tarvex::crypto::pkcs11::Cert> cert,
                        std::shared_ptr<Pkcs11SessionLease> lease);
    bool valid() const;

    // Binds the shared SKF back end to this certificate's container, once
    // per object: SM3 through Init_SM3, SHA-1 and SHA-256 through Init.
    bool InitSKF(int digest);
    // Binds with Init and loads the parsed copy.
    bool InitSKF();

    std::string toDer();
    std::string toString();
    bool isgmcert();
    bool GetInfo(certificate_info_t* info, int certid);

    // 0 signed, -1 refused (unbound, empty message, or the token's call failed).
    int sign(const std::string& msg, unsigned flags, std::string& sig);
    bool verify(const std::string& msg, const std::string& sig, unsigned long flags);
    // The same against `digest`, the digest of the message made elsewhere
    // with the digest of object number `digestNid` (NID_INTERNAL_SM3 for
    // SM2). SM2 signed data is checked through its signed attributes.
    bool verifyDigest(int digestNid, const std::string& digest, const std::string& sig,
                      unsigned long flags);
    // Detached signed data with signed attributes over a message known by
    // its `digest` (see DigestSignedData), signed on the token and checked
    // before it is handed out. 0 signed; -2 a digest this key or token
    // cannot sign; -1 or the token's login code as `sign`.
    int signDigest(int digestNid, const std::string& digest, std::string& out);
    bool encrypt(const std::string& msg, int flags, std::string& out);
    bool decrypt(const std::string& cipher, int flags, std::string& out);
    void Uninitialize();
    // Logs in to the certificate's token with `pin` (setPin): 0, or the
    // token's code; `triesLeft` gets the tries the token reports after a
    // wrong PIN, else -1.
    long login(const char* pin, long& triesLeft);
    // Logs in with the PIN the person types in the dialog (the token's own
    // rules apply): 0, the token's code, or its "not logged in" code when
    // no PIN was typed; `triesLeft` as for login().
    long loginAskingPerson(long& triesLeft);
    // The user PIN's tries left as the token reports them now: SKF counts
    // them; PKCS#11 tells only 1 (the final try) and 0 (locked); -1 unknown.
    long pinTriesLeft();
    // The token's code for a wrong PIN: SAR_PIN_INCORRECT or CKR_PIN_INCORRECT.
    long pinIncorrectCode() const;
    // The common name shown when the person is asked about this certificate.
    std::string subjectName();

private:
    int signSkf(const std::string& msg, unsigned flags, int digest, int form, std::string& sig);
    int signPkcs11(const std::string& msg, unsigned flags, int digest, int form, std::string& sig);
    // Wraps the token's signature `sig` into the signed data of `form`
    // with `certDer`, and refuses (-1, `sig` empty, a log line) signed data
    // that does not verify with it. `checked` false: a maker call that
    // defines its own input, packed unchecked.
    int packSigned(const std::string& msg, unsigned flags, int form, int nid,
                   const std::string& certDer, bool checked, std::string& sig);
    void bindSkf(int how);
    // After the token dropped this certificate's PKCS#11 session: a new
    // session, and this certificate's object found again in it by its value.
    bool rebindPkcs11();
    // After a failed key use on a token that is logged in now: forgets the
    // key found before the login, so the next use looks it up again; false
    // when the token is not logged in.
    bool forgetKeyHiddenBeforeLogin();
    std::string p11Der();

    std::shared_ptr<CSKFProvider> m_skf;
    std::string m_skfCon;
    bool m_bskf = false;
    bool m_bsign;
    std::shared_ptr<Pkcs11SessionLease> m_lease;  // declared before the object it keeps usable
    std::unique_ptr<tarvex::crypto::pkcs11::Cert> m_p11cert;
    std::string m_opensslDer;  // the parsed copy's DER, loaded on binding
    // Where Init, Init_SM3 and the own binding last led (empty: not yet).
    std::string m_rsaCon, m_sm2Con, m_ownCon;
    unsigned long m_loginCode = 0;  // a failed login during the last signature
};
