#pragma once
// A kept certificate as the session's commands see it.
#include <memory>
#include <string>

#include "provider/CCertificate.h"

class SMCertificate {
public:
    SMCertificate(bool bsign, std::shared_ptr<const TokenSettings> settings);

    // Binds this certificate to `object` on the token's shared back end.
    int InitializeWith(std::shared_ptr<TokenBackend> backend, TokenObjectRef object);

    // 1 when the information was read (the record is then filled), else 0.
    int getCertInfo(certificate_info_t& info, int certid);
    // -2 empty message; else 0 signed or -1.
    int sign(const std::string& msg, int iflags, std::string& sig);
    // 0 verified, 3 not.
    int verify(const std::string& sig, int iflags, const std::string& msg);
    // The same against the message's digest (`digestNid`, `digest`); -2 for
    // a bare SM2 signature, which covers SM3(Z || message), not its digest.
    int verifyDigest(const std::string& sig, int iflags, int digestNid, const std::string& digest);
    // Signed data (or, `raw`, the bare RSA signature) over a message known
    // by its digest: 0 signed, -2 a digest or form this key cannot sign,
    // else -1 or the token's code.
    int signDigest(int digestNid, const std::string& digest, bool raw, std::string& out) {
        return m_cc.signDigest(digestNid, digest, raw, out);
    }
    // 0 done, 4 failed.
    int encrypt(const std::string& msg, std::string& out, int type);
    // 0 done, 5 failed.
    int decrypt(const std::string& cipher, std::string& out, int type);

    // Logs in to the token now (setPin): 0 or the token's code; triesLeft
    // is -1 unless the token reported the tries left after a wrong PIN.
    long login(const char* pin, long& triesLeft) { return m_cc.login(pin, triesLeft); }
    long loginAskingPerson(long& triesLeft) { return m_cc.loginAskingPerson(triesLeft); }
    long pinTriesLeft() { return m_cc.pinTriesLeft(); }
    long pinIncorrectCode() const { return m_cc.pinIncorrectCode(); }
    std::string subjectName() { return m_cc.subjectName(); }

private:
    CCertificate m_cc;
};
