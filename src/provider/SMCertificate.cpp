#include "provider/SMCertificate.h"

#include "provider/ResultCode.h"
#include "provider/SignFlags.h"

SMCertificate::SMCertificate(bool bsign) : m_cc(bsign) {}

int SMCertificate::InitializeWith(std::shared_ptr<TokenBackend> backend, TokenObjectRef object) {
    if (!backend) return kResultNotRun;
    m_cc.InitializeWith(std::move(backend), std::move(object));
    return kResultOk;
}

int SMCertificate::getCertInfo(certificate_info_t& info, int certid) {
    certificate_info_t fresh;
    if (!m_cc.GetInfo(&fresh, certid)) return 0;  // failure, in the crypto library's style
    info.subject = fresh.subject;
    info.sn = fresh.sn;
    info.CN = fresh.CN;
    info.C = fresh.C;
    info.E = fresh.E;
    info.O = fresh.O;
    info.OU = fresh.OU;
    info.PUB = m_cc.toString();
    return kResultInfoOk;
}

int SMCertificate::sign(const std::string& msg, int iflags, std::string& sig) {
    if (msg.empty()) return kResultNotRun;
    return m_cc.sign(msg, static_cast<unsigned>(iflags), sig);
}

int SMCertificate::verify(const std::string& sig, int iflags, const std::string& msg) {
    return m_cc.verify(msg, sig, static_cast<unsigned long>(static_cast<unsigned>(iflags))) ? 0 : 3;
}

int SMCertificate::verifyDigest(const std::string& sig, int iflags, int digestNid,
                                const std::string& digest) {
    if ((iflags & PARA_TYPE_MASK) == PARA_TYPE_RAW && m_cc.isgmcert()) return kResultNotRun;
    return m_cc.verifyDigest(digestNid, digest, sig,
                             static_cast<unsigned long>(static_cast<unsigned>(iflags)))
               ? 0
               : 3;
}

int SMCertificate::encrypt(const std::string& msg, std::string& out, int type) {
    return m_cc.encrypt(msg, type, out) ? 0 : 4;
}

int SMCertificate::decrypt(const std::string& cipher, std::string& out, int type) {
    return m_cc.decrypt(cipher, type, out) ? 0 : 5;
}
