#include "provider/SMProvider.h"

#include <cstdio>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "provider/FamilyRules.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/TokenConnection.h"
#include "provider/TokenLogin.h"
#include "provider/TrustedLibrary.h"

namespace {
// Opens the library a page names when the rules let it; otherwise one log
// line names it and the rule that refused it.
bool openLibrary(const TokenSettings& settings, const std::string& name, int type,
                 LibraryFile& out) {
    std::string why;
    if (OpenTrustedLibrary(settings.libraries, name, type, out, why)) return true;
    std::fprintf(stderr, "sealgate-service: token library %s refused: %s\n",
                 PrintableText(name).c_str(), PrintableText(why).c_str());
    return false;
}
}  // namespace

SMProvider::SMProvider(const std::string& strname, int itype,
                       std::shared_ptr<const TokenSettings> settings)
    : m_name(strname), m_itype(itype), m_settings(std::move(settings)) {
    LibraryFile file;
    if ((m_itype != kSkf && m_itype != kPkcs11) ||
        !openLibrary(*m_settings, strname, m_itype, file))
        return;
    m_name = file.Name();
    m_backend = ConnectTokenBackend(*m_settings, m_itype, std::move(file));
    m_bisvalid = m_backend != nullptr;
    if (!m_bisvalid) sg_trace("provider init false [%s]", PrintableText(m_name).c_str());
}

SMProvider::~SMProvider() {
    m_certvec.clear();
    m_certlist.clear();
    m_backend.reset();
    m_bisvalid = false;
}

namespace {
// The removal code while the token is out, else 0.
int AbsentCode(const TokenResult& rv) {
    return rv.status == TokenStatus::Removed ? static_cast<int>(rv.code) : 0;
}
}  // namespace

int SMProvider::reset() { return m_backend ? AbsentCode(m_backend->Reset()) : 0; }

int SMProvider::absentCode() { return m_backend ? AbsentCode(m_backend->Reconnect()) : 0; }

int SMProvider::probeDevice(const std::string& strname, int itype) {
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
    if (!openLibrary(*m_settings, strname, kSkf, file)) return kResultFailed;
    // The new back end replaces the old one only once it has opened a token,
    // so a library that cannot be loaded leaves every session's provider
    // working. The old back end stays alive for as long as certificates use it.
    std::shared_ptr<TokenBackend> fresh =
        m_itype == kSkf ? ConnectTokenBackend(*m_settings, kSkf, std::move(file)) : nullptr;
    if (!fresh) {
        sg_trace("device probe with %s failed; the provider keeps %s",
                 PrintableText(strname).c_str(), PrintableText(m_name).c_str());
        return kResultFailed;
    }
    m_name = strname;
    m_backend = std::move(fresh);
    return 0;
}

int SMProvider::genCSR(csr_t& csrinfo, std::string& result) {
    if (!m_backend) return kResultNotRun;
    const FamilyRules& rules = FamilyRulesOf(m_itype);
    m_backend->Reconnect();
    TokenLogin::PresentEmptyIfSet(*m_settings, *m_backend);
    std::string der;
    TokenResult login;
    const TokenResult rv = TokenLogin::WithLogin(
        *m_settings, *m_backend, [&] { return csrinfo.CN; }, login,
        [&] { return m_backend->GenerateRequest(csrinfo, der); });
    if (rv.ok()) {
        result = rules.requestAsPem ? ICodec::pemencode(der, "CERTIFICATE REQUEST") : der;
        return kResultOk;
    }
    if (!rules.requestAsPem) result = der;
    if (!login.ok()) return TokenCode(login);  // no PIN, or a wrong one
    return rules.passesTokenCode ? TokenCode(rv) : kResultNotRun;
}

int SMProvider::importCert(const std::string& response, int /*type*/) {
    if (!m_backend) return kResultNotRun;
    const FamilyRules& rules = FamilyRulesOf(m_itype);
    TokenImport import;
    if (rules.importsInParts) {
        std::vector<std::string> parts;
        for (size_t pos = 0;;) {
            size_t blank = response.find(' ', pos);
            parts.push_back(
                response.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
            if (blank == std::string::npos) break;
            pos = blank + 1;
        }
        if (parts.size() == 2) return kResultNotRun;
        import.certificate = Base64::decode64(parts[0]);
        if (import.certificate.empty()) return kResultNotRun;
        // With its wrapped key and encrypted key pair: an encryption
        // certificate and its enveloped key pair.
        if (parts.size() > 2) {
            import.withKeyPair = true;
            import.wrappedKey = Base64::decode64(parts[1]);
            import.encryptedKeyPair = Base64::decode64(parts[2]);
        }
    } else {
        if (response.empty()) return kResultNotRun;
        import.certificate = Base64::decode64(response);
    }
    m_backend->Reconnect();
    TokenLogin::PresentEmptyIfSet(*m_settings, *m_backend);
    TokenResult login;
    const TokenResult rv = TokenLogin::WithLogin(
        *m_settings, *m_backend, [] { return std::string(); }, login,
        [&] { return m_backend->Import(import); });
    if (rv.ok()) return kResultOk;
    if (rv.status == TokenStatus::BadInput || rv.status == TokenStatus::NotFound ||
        !rules.passesTokenCode)
        return kResultNotRun;
    return TokenCode(login.ok() ? rv : login);
}

int SMProvider::exportCert(int index, std::string& result, const std::string& /*strpass*/) {
    return exportCert(index, m_certvec, result);
}

int SMProvider::exportCert(int index, const CertificateList& listed, std::string& result) {
    if (m_itype != kSkf && m_itype != kPkcs11) return kResultNotRun;
    if (!FamilyRulesOf(m_itype).exportsListed) return kResultFailed;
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
    if (!m_backend) return kResultFailed;
    const TokenResult rv = m_backend->DeviceNames(devNameList);
    return rv.status == TokenStatus::NotSupported ? kResultFailed : TokenCode(rv);
}
