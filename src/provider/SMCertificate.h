#pragma once
// A kept certificate as the session's commands see it.
#include <memory>
#include <string>

#include "provider/CCertificate.h"
#include "provider/ProviderResult.h"

class SMCertificate {
public:
    SMCertificate(bool bsign, std::shared_ptr<const TokenSettings> settings);

    // Binds this certificate to `object` on the token's shared back end;
    // false for a null back end.
    bool InitializeWith(std::shared_ptr<TokenBackend> backend, TokenObjectRef object);

    // Done when the information was read (the record is then filled), else Failed.
    ProviderResult getCertInfo(certificate_info_t& info, int certid);
    // NotRun for an empty message; else as CCertificate::sign.
    ProviderResult sign(const std::string& msg, int iflags, std::string& sig);
    // Done when the signature verifies, else NotVerified.
    ProviderResult verify(const std::string& sig, int iflags, const std::string& msg);
    // The same against the message's digest (`digestNid`, `digest`);
    // NotOffered for a bare SM2 signature, which covers SM3(Z || message),
    // not its digest.
    ProviderResult verifyDigest(const std::string& sig, int iflags, int digestNid,
                                const std::string& digest);
    // Signed data (or, `raw`, the bare RSA signature) over a message known
    // by its digest: see CCertificate::signDigest.
    ProviderResult signDigest(int digestNid, const std::string& digest, bool raw,
                              std::string& out) {
        return m_cc.signDigest(digestNid, digest, raw, out);
    }
    ProviderResult encrypt(const std::string& msg, std::string& out, int type);
    ProviderResult decrypt(const std::string& cipher, std::string& out, int type);

    // Logs in to the token now (setPin); triesLeft is -1 unless the token
    // reported the tries left after a wrong PIN.
    ProviderResult login(const char* pin, long& triesLeft) { return m_cc.login(pin, triesLeft); }
    ProviderResult loginAskingPerson(long& triesLeft) { return m_cc.loginAskingPerson(triesLeft); }
    long pinTriesLeft() { return m_cc.pinTriesLeft(); }
    ProviderResult wrongPin() const { return m_cc.wrongPin(); }
    std::string subjectName() { return m_cc.subjectName(); }

private:
    CCertificate m_cc;
};
