#include <map>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "provider/CertificateInfo.h"
#include "provider/FamilyRules.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "provider/SubjectMap.h"
#include "token/TokenBackend.h"

ProviderResult SMProvider::enumerateCerts(certificate_info_t& ci, certlist& cl) {
    // Objects a session selected earlier stay alive through their own
    // reference; the provider forgets them here.
    m_certvec.clear();
    m_certlist.clear();
    m_certTexts.clear();
    if (!m_backend) {
        cl = m_certlist;
        return ProviderResult::Of(Outcome::NotRun, m_itype);
    }
    const FamilyRules& rules = FamilyRulesOf(m_itype);
    // The listing opens the token again itself after a removal.
    std::vector<TokenCertificate> certs;
    const TokenResult rv = m_backend->ListCertificates(certs);
    for (TokenCertificate& listed : certs) {
        certificate_info_t candidate;
        if (rules.listBySubjectMap) {
            if (!InfoFromSubjectMap(&candidate, listed.der)) continue;
            ci.C.clear();  // the country never narrows this list
        } else {
            GetInfoEx(&candidate, listed.der);
        }
        if (!candidate.match(&ci)) continue;
        auto cert = std::make_shared<SMCertificate>(true, m_settings);
        cert->InitializeWith(m_backend, listed.ref);
        m_certvec.push_back(cert);
        m_certlist.push_back(CodePage::GetTranslate(candidate.CN));
        m_certTexts.push_back(Base64::encode64(listed.der));
    }
    cl = m_certlist;
    // A container without a signing certificate (a key pair waiting for its
    // certificate) does not make a list that has certificates fail.
    if (!m_certvec.empty()) return ProviderResult::Of(Outcome::Done, m_itype, rv);
    return ProviderResult::Of(Outcome::NothingListed, m_itype, rv);
}

ProviderResult SMProvider::selectCert(int itype, int certid, std::shared_ptr<SMCertificate>& sc) {
    return selectCert(itype, certid, m_certvec, sc);
}

ProviderResult SMProvider::selectCert(int /*itype*/, int certid, const CertificateList& listed,
                                      std::shared_ptr<SMCertificate>& sc) {
    const int count = static_cast<int>(listed.size());
    const ProviderResult notRun = ProviderResult::Of(Outcome::NotRun, m_itype);
    const ProviderResult done = ProviderResult::Of(Outcome::Done, m_itype);
    if (m_itype != kSkf && m_itype != kPkcs11) return notRun;
    if (FamilyRulesOf(m_itype).selectsFromOne) {
        if (count == 0) return notRun;
        // 0, 1 and 2 keep the numbering pages rely on (0 and 1 both the
        // first, 2 the second); from 3 on, n selects number n - 1.
        int chosen;
        if (certid <= 1) chosen = 0;
        else if (certid == 2) chosen = count == 1 ? 0 : 1;
        else chosen = certid - 1;
        if (chosen >= count) return notRun;
        sc = listed[static_cast<size_t>(chosen)];
        return done;
    }
    if (certid < 0 || certid >= count) return notRun;
    sc = listed[static_cast<size_t>(certid)];
    return done;
}
