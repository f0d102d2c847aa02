/*
 * Forwards the session's certificate commands to the wrapped CCertificate and puts their outcome
 * into a ProviderResult. Boolean answers become Done, Failed or NotVerified here, while signing,
 * encryption and decryption pass on the result they get. InitializeWith binds the wrapped
 * certificate to its back end and token object.
 */
#include "provider/SMCertificate.h"

#include "provider/SignFlags.h"

SMCertificate::SMCertificate(bool bsign, std::shared_ptr<const TokenSettings> settings)
    : m_cc(bsign, std::move(settings)) {}

bool SMCertificate::InitializeWith(std::shared_ptr<TokenBackend> backend, TokenObjectRef object) {
    if (!backend) return false;
    m_cc.InitializeWith(std::move(backend), std::move(object));
    return true;
}

ProviderResult SMCertificate::getCertInfo(certificate_info_t& info, int certid) {
    // Read into a scratch record so that a failure leaves the caller's record as it was. On
    // success nKeys is not copied, and the caller keeps its own value.
    certificate_info_t fresh;
    if (!m_cc.GetInfo(&fresh, certid)) return ProviderResult::Of(Outcome::Failed);
    info.subject = fresh.subject;
    info.sn = fresh.sn;
    info.CN = fresh.CN;
    info.C = fresh.C;
    info.E = fresh.E;
    info.O = fresh.O;
    info.OU = fresh.OU;
    info.PUB = m_cc.toString();
    return ProviderResult::Of(Outcome::Done);
}

ProviderResult SMCertificate::sign(const std::string& msg, int iflags, std::string& sig) {
    if (msg.empty()) return ProviderResult::Of(Outcome::NotRun);
    return m_cc.sign(msg, static_cast<unsigned>(iflags), sig);
}

namespace {
ProviderResult Verified(bool verified) {
    return ProviderResult::Of(verified ? Outcome::Done : Outcome::NotVerified);
}
}  // namespace

ProviderResult SMCertificate::verify(const std::string& sig, int iflags, const std::string& msg) {
    // Going through unsigned stops sign extension where long has 64 bits: flags of -1 arrive as
    // 0xffffffff, not as 64 set bits.
    return Verified(
        m_cc.verify(msg, sig, static_cast<unsigned long>(static_cast<unsigned>(iflags))));
}

ProviderResult SMCertificate::verifyDigest(const std::string& sig, int iflags, int digestNid,
                                           const std::string& digest) {
    if ((iflags & PARA_TYPE_MASK) == PARA_TYPE_RAW && m_cc.isgmcert())
        return ProviderResult::Of(Outcome::NotOffered);
    return Verified(m_cc.verifyDigest(digestNid, digest, sig,
                                      static_cast<unsigned long>(static_cast<unsigned>(iflags))));
}

ProviderResult SMCertificate::encrypt(const std::string& msg, std::string& out, int type) {
    return m_cc.encrypt(msg, type, out);
}

ProviderResult SMCertificate::decrypt(const std::string& cipher, std::string& out, int type) {
    return m_cc.decrypt(cipher, type, out);
}
