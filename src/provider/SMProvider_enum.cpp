#include <map>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "pkcs11/Cert.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "provider/CertificateInfo.h"
#include "provider/Pkcs11SessionLease.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "provider/SubjectMap.h"
#include "skf/CSKFProvider.h"

using tarvex::crypto::pkcs11::Cert;
using tarvex::crypto::pkcs11::Session;

int SMProvider::enumerateCerts(certificate_info_t& ci, certlist& cl) {
    // Objects a session selected earlier stay alive through their own
    // reference; the provider forgets them here.
    m_certvec.clear();
    m_certlist.clear();
    my_publist.clear();
    int ret = kResultNotRun;
    if (m_itype == kSkf && m_skfProv) {
        m_skfProv->Reconnect();
        ret = static_cast<int>(m_skfProv->NoteResult(static_cast<ULONG>(enumerateSkf(ci))));
    } else if (m_itype == kPkcs11) ret = enumeratePkcs11(ci);
    cl = m_certlist;
    return ret;
}

int SMProvider::enumerateSkf(certificate_info_t& ci) {
    CSKFProvider& skf = *m_skfProv;
    std::vector<std::string> containers;
    int ret = static_cast<int>(skf.GetContainerNameList(skf.GetAppHandle(), containers));
    if (ret != static_cast<int>(SAR_OK)) return ret;

    for (const std::string& name : containers) {
        int type = skf.getConnectType(name);
        if (type == static_cast<int>(SKF_CONTAINER_RSA)) {
            skf.Init("", "", name, "");
        } else if (type == static_cast<int>(SKF_CONTAINER_ECC)) {
            skf.Init_SM3("", "", name, "");
        } else if (type < 0) {
            skf.CloseContainer();
        } else {
            sg_trace("证书类型不正确");
            continue;
        }
        std::string der;
        ret = static_cast<int>(skf.ExportCert(der, true));
        if (der.empty()) continue;  // only signing certificates are listed

        certificate_info_t candidate;
        if (!InfoFromSubjectMap(&candidate, der)) continue;
        ci.C.clear();  // the country never narrows an SKF list
        if (!candidate.match(&ci)) continue;

        auto cert = std::make_shared<SMCertificate>(true);
        cert->InitialzeSKF(m_skfProv, name);
        m_certvec.push_back(cert);
        m_certlist.push_back(CodePage::GetTranslate(candidate.CN));
        my_publist.push_back(Base64::encode64(der));
    }
    // A container without a signing certificate (a key pair waiting for its
    // certificate) does not make a list that has certificates fail.
    return m_certvec.empty() ? ret : 0;
}

int SMProvider::enumeratePkcs11(certificate_info_t& ci) {
    if (!pslot) return kResultNotRun;
    CK_SLOT_INFO info{};
    if (pslot->GetSlotInfo(info) != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT))
        return kResultNotRun;
    std::shared_ptr<Session> session;
    if (pslot->OpenSession(session) != CKR_OK) return kResultNotRun;
    // The previous session closes as soon as no certificate holds it.
    psession = newLease(session);
    m_p11Lost = false;

    std::vector<std::unique_ptr<Cert>> certs;
    session->GetAllCert(certs);
    int ret = kResultNotRun;
    for (auto& obj : certs) {
        std::string der = obj->toDer();
        certificate_info_t candidate;
        GetInfoEx(&candidate, der);
        if (!candidate.match(&ci)) continue;  // the object goes with `certs`
        auto cert = std::make_shared<SMCertificate>(true);
        cert->initFromCertObj(std::move(obj), psession);
        m_certvec.push_back(cert);
        m_certlist.push_back(CodePage::GetTranslate(candidate.CN));
        my_publist.push_back(Base64::encode64(der));
        ret = kResultOk;
    }
    return ret;
}

int SMProvider::selectCert(int itype, int certid, std::shared_ptr<SMCertificate>& sc) {
    return selectCert(itype, certid, m_certvec, sc);
}

int SMProvider::selectCert(int /*itype*/, int certid, const certverctor& listed,
                           std::shared_ptr<SMCertificate>& sc) {
    const int count = static_cast<int>(listed.size());
    if (m_itype == kSkf) {
        if (count == 0) return kResultNotRun;
        // 0, 1 and 2 keep the numbering pages rely on (0 and 1 both the
        // first, 2 the second); from 3 on, n selects number n - 1.
        int chosen;
        if (certid <= 1) chosen = 0;
        else if (certid == 2) chosen = count == 1 ? 0 : 1;
        else chosen = certid - 1;
        if (chosen >= count) return kResultNotRun;
        sc = listed[static_cast<size_t>(chosen)];
        return kResultOk;
    }
    if (m_itype == kPkcs11) {
        if (certid < 0 || certid >= count) return kResultNotRun;
        sc = listed[static_cast<size_t>(certid)];
        return kResultOk;
    }
    return kResultNotRun;
}
