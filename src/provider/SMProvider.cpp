#include "provider/SMProvider.h"

#include <cstdio>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "pkcs11/Csr.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "provider/Pkcs11SessionLease.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/TokenLogin.h"
#include "provider/TrustedLibrary.h"
#include "skf/CSKFProvider.h"

using tarvex::crypto::Csr;
using tarvex::crypto::pkcs11::Pkcs11Dll;
using tarvex::crypto::pkcs11::Slot;

namespace {
// Opens the library a page names when the rules let it; otherwise one log
// line names it and the rule that refused it.
bool openLibrary(const std::string& name, int type, LibraryFile& out) {
    std::string why;
    if (OpenTrustedLibrary(name, type, out, why)) return true;
    std::fprintf(stderr, "sealgate-service: token library %s refused: %s\n",
                 PrintableText(name).c_str(), PrintableText(why).c_str());
    return false;
}
}  // namespace

SMProvider::SMProvider(const std::string& strname, int itype) : m_name(strname), m_itype(itype) {
    LibraryFile file;
    if ((m_itype != kSkf && m_itype != kPkcs11) || !openLibrary(strname, m_itype, file)) return;
    m_name = file.Name();
    if (m_itype == kSkf) {
        m_skfProv = std::make_shared<CSKFProvider>(std::move(file));
        if (m_skfProv->Init("", "", "", "") == SAR_OK) m_bisvalid = true;
        else sg_trace("provider init false [%s]", PrintableText(m_name).c_str());
    } else {
        pp11 = std::make_unique<Pkcs11Dll>();
        if (pp11->Load(std::move(file)) && pp11->Initialize() == CKR_OK) {
            std::vector<std::unique_ptr<Slot>> slots;
            if (pp11->GetSlotList(slots) == CKR_OK && !slots.empty()) {
                pslot = std::move(slots.front());
                m_bisvalid = true;
            }
        }
        if (!m_bisvalid) sg_trace("provider init false [%s]", PrintableText(m_name).c_str());
    }
}

SMProvider::~SMProvider() {
    m_certvec.clear();
    m_certlist.clear();
    psession.reset();
    pslot.reset();
    if (pp11) pp11->Finalize();
    pp11.reset();
    m_skfProv.reset();
    m_bisvalid = false;
}

int SMProvider::reset() {
    if (m_itype == kSkf && m_skfProv) {
        m_skfProv->UnInit();
        ULONG rv = m_skfProv->NoteResult(m_skfProv->Init("", "", "", ""));
        if (CSKFProvider::IsRemovalCode(rv)) return static_cast<int>(rv);
    }
    return absentCode();
}

int SMProvider::absentCode() {
    if (m_itype == kSkf && m_skfProv) {
        ULONG rv = m_skfProv->Reconnect();
        return CSKFProvider::IsRemovalCode(rv) ? static_cast<int>(rv) : 0;
    }
    if (m_itype == kPkcs11 && pslot) {
        CK_SLOT_INFO info{};
        CK_RV rv = pslot->GetSlotInfo(info);
        if (rv == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT)) rv = CKR_TOKEN_NOT_PRESENT;
        if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT)
            return static_cast<int>(notePkcs11(rv));
    }
    return 0;
}

CK_RV_T SMProvider::notePkcs11(CK_RV_T rv) {
    if (IsPkcs11RemovalCode(rv)) m_p11Lost = true;
    return rv;
}

std::shared_ptr<Pkcs11SessionLease> SMProvider::newLease(
    std::shared_ptr<tarvex::crypto::pkcs11::Session> session) {
    auto lease = std::make_shared<Pkcs11SessionLease>(std::move(session));
    Slot* slot = pslot.get();  // lives as long as the provider, which is never unloaded
    lease->reopen = [slot](std::shared_ptr<tarvex::crypto::pkcs11::Session>& s) {
        return slot->OpenSession(s);
    };
    return lease;
}

void SMProvider::reopenPkcs11() {
    if (!pslot || !psession) return;
    // A session that died with the token says so when asked about itself.
    CK_FUNCTION_LIST* f = pp11 ? pp11->Functions() : nullptr;
    CK_SESSION_INFO info{};
    if (!m_p11Lost && f && f->C_GetSessionInfo)
        notePkcs11(f->C_GetSessionInfo(psession->session->GetHandle(), &info));
    if (!m_p11Lost) return;
    std::shared_ptr<tarvex::crypto::pkcs11::Session> session;
    if (notePkcs11(pslot->OpenSession(session)) != CKR_OK) return;
    // Certificates listed before keep the old lease until they go.
    psession = newLease(session);
    m_p11Lost = false;
    sg_trace("PKCS#11 session on %s opened again", PrintableText(m_name).c_str());
}

int SMProvider::get_dev_Info_my(const std::string& strname, int itype) {
    if (itype != kSkf) {
        sg_trace("ERROR : 不是SKF接口");
        std::fprintf(stderr,
                     "sealgate-service: device information is read from SKF libraries only (type "
                     "3), not type %d\n",
                     itype);
        return kResultFailed;
    }
    // A bare name here would be searched for by the loader: only paths are taken.
    if (strname.find('/') == std::string::npos) {
        std::fprintf(stderr, "sealgate-service: token library %s refused: not a path\n",
                     PrintableText(strname).c_str());
        return kResultFailed;
    }
    LibraryFile file;
    if (!openLibrary(strname, kSkf, file)) return kResultFailed;
    // The new back end replaces the old one only once it has opened a token,
    // so a library that cannot be loaded leaves every session's provider
    // working. The old back end stays alive for as long as certificates use it.
    auto fresh = std::make_shared<CSKFProvider>(std::move(file));
    if (m_itype != kSkf || fresh->Init("", "", "", "") != SAR_OK) {
        sg_trace("device probe with %s failed; the provider keeps %s",
                 PrintableText(strname).c_str(), PrintableText(m_name).c_str());
        return kResultFailed;
    }
    m_name = strname;
    m_skfProv = std::move(fresh);
    return 0;
}

int SMProvider::genCSR(csr_t& csrinfo, std::string& result) {
    int ret = kResultNotRun;
    if (m_itype == kSkf && m_skfProv) {
        std::string der;
        m_skfProv->Reconnect();
        TokenLogin::SkfPresentEmpty(*m_skfProv);
        ULONG rc = m_skfProv->NoteResult(m_skfProv->GenCSR(&csrinfo, der, true, ""));
        if (rc == SAR_USER_NOT_LOGGED_IN) {
            ULONG login = TokenLogin::Skf(*m_skfProv, csrinfo.CN);
            rc = login == SAR_OK ? m_skfProv->NoteResult(m_skfProv->GenCSR(&csrinfo, der, true, ""))
                                 : login;
        }
        ret = static_cast<int>(rc);
        if (rc == SAR_OK) result = ICodec::pemencode(der, "CERTIFICATE REQUEST");
    } else if (m_itype == kPkcs11) {
        int hash = csrinfo.hash >= 1 && csrinfo.hash <= 7 ? csrinfo.hash : HASH_SHA1;
        Csr csr(csrinfo.CN, csrinfo.O, csrinfo.OU, csrinfo.C, csrinfo.E, "", "",
                static_cast<Csr::hash_algo_t>(hash));
        reopenPkcs11();
        if (pslot && psession) {
            std::string out;
            CK_RV rv = notePkcs11(pslot->GenCsr(csr, *psession->session, out, 2048));
            CK_RV login = CKR_OK;
            if (TokenLogin::Pkcs11Wants(*psession->session, rv)) {
                login = TokenLogin::Pkcs11(*psession->session, csrinfo.CN);
                if (login == CKR_OK)
                    rv = notePkcs11(pslot->GenCsr(csr, *psession->session, out, 2048));
            }
            result = out;
            if (rv == CKR_OK) ret = kResultOk;
            else if (login != CKR_OK) ret = static_cast<int>(login);  // no PIN, or a wrong one
        }
    }
    return ret;
}

int SMProvider::importCert(const std::string& response, int /*type*/) {
    int ret = kResultNotRun;
    if (m_itype == kSkf && m_skfProv) {
        std::vector<std::string> parts;
        for (size_t pos = 0;;) {
            size_t blank = response.find(' ', pos);
            parts.push_back(
                response.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
            if (blank == std::string::npos) break;
            pos = blank + 1;
        }
        if (parts.size() == 2) return kResultNotRun;
        std::string cert = Base64::decode64(parts[0]);
        if (cert.empty()) return kResultNotRun;
        m_skfProv->Reconnect();
        if (parts.size() == 1) {
            // A certificate alone: the container's signing certificate, which
            // must hold the key of the container's signing key pair.
            ULONG match = m_skfProv->NoteResult(m_skfProv->KeyMatchesCert(cert, true));
            if (match != SAR_OK) {
                std::fprintf(stderr,
                             "impCert refused: the certificate's public key is not the signing key "
                             "of container "
                             "\"%s\" (0x%X); nothing was written\n",
                             m_skfProv->CurrentContainer().c_str(), static_cast<unsigned>(match));
                return kResultNotRun;
            }
        }
        auto import = [&]() -> ULONG {
            // A certificate alone: the container's signing certificate.
            if (parts.size() == 1) return m_skfProv->NoteResult(m_skfProv->ImportCert(cert, true));
            // With its wrapped key and encrypted key pair: an encryption
            // certificate and its enveloped key pair (symmetric algorithm 0).
            return m_skfProv->NoteResult(m_skfProv->ImportCert(
                cert, false, Base64::decode64(parts[1]), Base64::decode64(parts[2]), 0));
        };
        TokenLogin::SkfPresentEmpty(*m_skfProv);
        ULONG rc = import();
        if (rc == SAR_USER_NOT_LOGGED_IN) {
            ULONG login = TokenLogin::Skf(*m_skfProv, std::string());
            rc = login == SAR_OK ? import() : login;
        }
        ret = static_cast<int>(rc);
    } else if (m_itype == kPkcs11) {
        reopenPkcs11();
        if (!response.empty() && pslot && psession) {
            // InstallCert puts the certificate only next to the key pair
            // whose public key it holds.
            const std::string der = Base64::decode64(response);
            CK_RV rv = notePkcs11(pslot->InstallCert(*psession->session, der));
            if (rv == CKR_USER_NOT_LOGGED_IN &&
                TokenLogin::Pkcs11(*psession->session, std::string()) == CKR_OK)
                rv = notePkcs11(pslot->InstallCert(*psession->session, der));
            ret = rv == CKR_OK ? 0 : -2;
            if (rv == CKR_FUNCTION_FAILED)
                std::fprintf(stderr,
                             "impCert refused: the certificate cannot be read or its public key is "
                             "no key pair's "
                             "on the token; nothing was written\n");
            else if (rv != CKR_OK)
                std::fprintf(stderr, "impCert failed: the token answered 0x%lX\n",
                             static_cast<unsigned long>(rv));
        }
    }
    return ret;
}

int SMProvider::exportCert(int index, std::string& result, const std::string& /*strpass*/) {
    return exportCert(index, m_certvec, result);
}

int SMProvider::exportCert(int index, const certverctor& listed, std::string& result) {
    if (m_itype == kSkf) return kResultFailed;
    if (m_itype != kPkcs11) return kResultNotRun;
    if (index < 0 || static_cast<size_t>(index) >= listed.size()) return kResultNotRun;
    certificate_info_t info;
    if (listed[static_cast<size_t>(index)]->getCertInfo(info, 1) != kResultInfoOk)
        return kResultNotRun;
    result = info.PUB;
    return 0;
}

int SMProvider::deleteCert(int /*index*/) {
    return m_itype == kSkf || m_itype == kPkcs11 ? -1 : -2;
}

int SMProvider::getKeyCount(std::vector<std::string>& devNameList) {
    if (!m_skfProv) return kResultFailed;
    return static_cast<int>(m_skfProv->GetDevNameList(devNameList));
}
