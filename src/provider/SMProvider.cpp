#include "provider/SMProvider.h"

#include <cstdio>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "pkcs11/Csr.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Slot.h"
#include "provider/Pkcs11SessionLease.h"
#include "provider/SMCertificate.h"
#include "provider/TokenLogin.h"
#include "provider/TrustedLibrary.h"
#include "skf/CSKFProvider.h"

using tarvex::crypto::Csr;
using tarvex::crypto::pkcs11::Pkcs11Dll;
using tarvex::crypto::pkcs11::Slot;

const char kTokenLibraryDir[] = "/opt/sealgateservice.kq/%s";

namespace {
// A bare file name lives in the install directory; a name with a "/" is a path.
std::string libraryPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    char buf[1024];
    std::snprintf(buf, sizeof buf, kTokenLibraryDir, name.c_str());
    return buf;
}

// The library may be opened; otherwise one log line says which rule refused it.
bool mayLoad(const std::string& path, bool bareName) {
    std::string why;
    if (IsTrustedTokenLibrary(path, bareName, why)) return true;
    std::fprintf(stderr, "sealgate-service: token library %s refused: %s\n", path.c_str(), why.c_str());
    return false;
}
}  // namespace

std::shared_ptr<CSKFProvider> SMProvider::newSkfBackEnd(const std::string& path) {
    return std::make_shared<CSKFProvider>(path);
}

SMProvider::SMProvider(const std::string& strname, int itype)
    : m_name(libraryPath(strname)), m_itype(itype) {
    if ((m_itype == kSkf || m_itype == kPkcs11) && !mayLoad(m_name, strname.find('/') == std::string::npos)) {
        return;
    } else if (m_itype == kSkf) {
        m_skfProv = newSkfBackEnd(m_name);
        if (m_skfProv->Init("", "", "", "") == 0) m_bisvalid = true;
        else sg_trace("provider init false [%s]", m_name.c_str());
    } else if (m_itype == kPkcs11) {
        pp11 = std::make_unique<Pkcs11Dll>();
        if (pp11->Load(m_name) && pp11->Initialize() == CKR_OK) {
            std::vector<std::unique_ptr<Slot>> slots;
            if (pp11->GetSlotList(slots) == CKR_OK && !slots.empty()) {
                pslot = std::move(slots.front());
                m_bisvalid = true;
            }
        }
        if (!m_bisvalid) sg_trace("provider init false [%s]", m_name.c_str());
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

void SMProvider::reset() {
    if (m_itype == kSkf && m_skfProv) {
        m_skfProv->UnInit();
        m_skfProv->Init("", "", "", "");
    }
}

int SMProvider::get_dev_Info_my(const std::string& strname, int itype) {
    m_name = strname;
    if (itype != kSkf) {
        sg_trace("ERROR : 不是SKF接口");
        std::fprintf(stderr, "sealgate-service: device information is read from SKF libraries only (type 3), not type %d\n",
                     itype);
        return -1;
    }
    // A bare name here would be searched for by the loader: only paths are taken.
    if (m_name.find('/') == std::string::npos) {
        std::fprintf(stderr, "sealgate-service: token library %s refused: not a path\n", m_name.c_str());
        return -1;
    }
    if (!mayLoad(m_name, false)) return -1;
    // The old back end stays alive for as long as certificates use it.
    m_skfProv = newSkfBackEnd(m_name);
    return m_skfProv->Init("", "", "", "") == 0 ? 0 : -1;
}

int SMProvider::genCSR(csr_t& csrinfo, std::string& result) {
    int ret = -2;
    if (m_itype == kSkf && m_skfProv) {
        std::string der;
        TokenLogin::SkfPresentEmpty(*m_skfProv);
        ULONG rc = m_skfProv->GenCSR(&csrinfo, der, true, "");
        if (rc == SAR_USER_NOT_LOGGED_IN) {
            ULONG login = TokenLogin::Skf(*m_skfProv, csrinfo.CN);
            rc = login == SAR_OK ? m_skfProv->GenCSR(&csrinfo, der, true, "") : login;
        }
        ret = static_cast<int>(rc);
        if (ret == 0) result = ICodec::pemencode(der, "CERTIFICATE REQUEST");
    } else if (m_itype == kPkcs11) {
        int hash = csrinfo.hash >= 1 && csrinfo.hash <= 7 ? csrinfo.hash : HASH_SHA1;
        Csr csr(csrinfo.CN, csrinfo.O, csrinfo.OU, csrinfo.C, csrinfo.E, "", "",
                static_cast<Csr::hash_algo_t>(hash));
        if (pslot && psession) {
            std::string out;
            CK_RV rv = pslot->GenCsr(csr, *psession->session, out, 2048);
            CK_RV login = CKR_OK;
            if (TokenLogin::Pkcs11Wants(*psession->session, rv)) {
                login = TokenLogin::Pkcs11(*psession->session, csrinfo.CN);
                if (login == CKR_OK) rv = pslot->GenCsr(csr, *psession->session, out, 2048);
            }
            result = out;
            if (rv == CKR_OK) ret = 0;
            else if (login != CKR_OK) ret = static_cast<int>(login);  // no PIN, or a wrong one
        }
    }
    return ret;
}

int SMProvider::importCert(const std::string& response, int /*type*/) {
    int ret = -2;
    if (m_itype == kSkf && m_skfProv) {
        std::vector<std::string> parts;
        for (size_t pos = 0;;) {
            size_t blank = response.find(' ', pos);
            parts.push_back(response.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
            if (blank == std::string::npos) break;
            pos = blank + 1;
        }
        if (parts.size() == 2) return -2;
        std::string cert = Base64::decode64(parts[0]);
        if (cert.empty()) return -2;
        auto import = [&]() -> ULONG {
            // A certificate alone: the container's signing certificate.
            if (parts.size() == 1) return m_skfProv->ImportCert(cert, true);
            // With its wrapped key and encrypted key pair: an encryption
            // certificate and its enveloped key pair (symmetric algorithm 0).
            return m_skfProv->ImportCert(cert, false, Base64::decode64(parts[1]), Base64::decode64(parts[2]), 0);
        };
        TokenLogin::SkfPresentEmpty(*m_skfProv);
        ULONG rc = import();
        if (rc == SAR_USER_NOT_LOGGED_IN) {
            ULONG login = TokenLogin::Skf(*m_skfProv, std::string());
            rc = login == SAR_OK ? import() : login;
        }
        ret = static_cast<int>(rc);
    } else if (m_itype == kPkcs11) {
        if (!response.empty() && pslot && psession) {
            const std::string der = Base64::decode64(response);
            CK_RV rv = pslot->InstallCert(*psession->session, der);
            if (rv == CKR_USER_NOT_LOGGED_IN && TokenLogin::Pkcs11(*psession->session, std::string()) == CKR_OK)
                rv = pslot->InstallCert(*psession->session, der);
            ret = rv == CKR_OK ? 0 : -2;
        }
    }
    return ret;
}

int SMProvider::exportCert(int index, std::string& result, const std::string& /*strpass*/) {
    if (m_itype == kSkf) return -1;
    if (m_itype != kPkcs11) return -2;
    if (index < 0 || static_cast<size_t>(index) >= m_certvec.size()) return -2;
    certificate_info_t info;
    if (m_certvec[static_cast<size_t>(index)]->getCertInfo(info, 1) != 1) return -2;
    result = info.PUB;
    return 0;
}

int SMProvider::deleteCert(int /*index*/) {
    return m_itype == kSkf || m_itype == kPkcs11 ? -1 : -2;
}

int SMProvider::getKeyCount(std::vector<std::string>& devNameList) {
    if (!m_skfProv) return -1;
    return static_cast<int>(m_skfProv->GetDevNameList(devNameList));
}
