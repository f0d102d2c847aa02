/*
 * Loads a token library once the library rules accept it, and runs requests, imports, exports and
 * device queries on the back end it yields. Operations that change the token first reconnect, then
 * present an empty PIN if the settings say so, then run under WithLogin, which gives one result
 * for the login and one for the operation. Family differences come mainly from FamilyRules. Each
 * outcome is returned as a ProviderResult carrying this provider's type.
 */
#include "provider/SMProvider.h"

#include <cstdio>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "provider/FamilyRules.h"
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
    // A type other than the two known ones, or a refused library, leaves the object built but
    // invalid: there is no back end and the name stays as the caller gave it.
    if ((m_itype != kSkf && m_itype != kPkcs11) ||
        !openLibrary(*m_settings, strname, m_itype, file))
        return;
    m_name = file.Name();
    m_backend = ConnectTokenBackend(*m_settings, m_itype, std::move(file));
    m_bisvalid = m_backend != nullptr;
    if (!m_bisvalid) sg_trace("provider init false [%s]", PrintableText(m_name).c_str());
}

SMProvider::~SMProvider() {
    // This drops the provider's own references only; a certificate still held elsewhere lives on.
    m_certvec.clear();
    m_certlist.clear();
    m_backend.reset();
    m_bisvalid = false;
}

namespace {
// Removed with the token's code while it is out, else Done.
ProviderResult WhileAbsent(const TokenResult& rv, int family) {
    // Only the Removed status changes the outcome. Another failure still counts as Done, with its
    // code carried in the token field.
    return ProviderResult::Of(rv.status == TokenStatus::Removed ? Outcome::Removed : Outcome::Done,
                              family, rv);
}
}  // namespace

ProviderResult SMProvider::reset() {
    // Without a back end there is no token to miss, so the answer is Done, as in absent().
    return m_backend ? WhileAbsent(m_backend->Reset(), m_itype) : ProviderResult::Of(Outcome::Done);
}

ProviderResult SMProvider::absent() {
    return m_backend ? WhileAbsent(m_backend->Reconnect(), m_itype)
                     : ProviderResult::Of(Outcome::Done);
}

ProviderResult SMProvider::probeDevice(const std::string& strname, int itype) {
    if (itype != kSkf) {
        sg_trace("ERROR : 不是SKF接口");
        std::fprintf(stderr,
                     "sealgate-service: device information is read from SKF libraries only (type "
                     "3), not type %d\n",
                     itype);
        return ProviderResult::Of(Outcome::NotOffered, m_itype);
    }
    // A bare name here would be searched for by the loader: only paths are taken.
    if (strname.find('/') == std::string::npos) {
        std::fprintf(stderr, "sealgate-service: token library %s refused: not a path\n",
                     PrintableText(strname).c_str());
        return ProviderResult::Of(Outcome::Failed, m_itype);
    }
    LibraryFile file;
    if (!openLibrary(*m_settings, strname, kSkf, file))
        return ProviderResult::Of(Outcome::Failed, m_itype);
    // The new back end replaces the old one only once it has opened a token,
    // so a library that cannot be loaded leaves every session's provider
    // working. The old back end stays alive for as long as certificates use it.
    std::shared_ptr<TokenBackend> fresh =
        m_itype == kSkf ? ConnectTokenBackend(*m_settings, kSkf, std::move(file)) : nullptr;
    // Null has two causes: no token was opened, or this provider is not of the SKF type, in which
    // case no connection was tried. Name and back end are both still the old ones here.
    if (!fresh) {
        sg_trace("device probe with %s failed; the provider keeps %s",
                 PrintableText(strname).c_str(), PrintableText(m_name).c_str());
        return ProviderResult::Of(Outcome::Failed, m_itype);
    }
    m_name = strname;
    m_backend = std::move(fresh);
    return ProviderResult::Of(Outcome::Done, m_itype);
}

ProviderResult SMProvider::genCSR(csr_t& csrinfo, std::string& result) {
    if (!m_backend) return ProviderResult::Of(Outcome::NotRun, m_itype);
    const FamilyRules& rules = FamilyRulesOf(m_itype);
    m_backend->Reconnect();
    TokenLogin::PresentEmptyIfSet(*m_settings, *m_backend);
    std::string der;
    TokenResult login;
    // The operation's own result decides success, and the login's result is looked at only after a
    // failure.
    const TokenResult rv = TokenLogin::WithLogin(
        *m_settings, *m_backend, [&] { return csrinfo.CN; }, login,
        [&] { return m_backend->GenerateRequest(csrinfo, der); });
    if (rv.ok()) {
        result = rules.requestAsPem ? ICodec::pemencode(der, "CERTIFICATE REQUEST") : der;
        return ProviderResult::Of(Outcome::Done, m_itype);
    }
    // For PKCS#11 the caller's result is overwritten even on failure, with whatever der holds,
    // possibly nothing. For SKF it is left alone.
    if (!rules.requestAsPem) result = der;
    // Tested before the token's failure is reported, so a wrong PIN shows up as LoginFailed and
    // not as the code of the operation that could not run.
    if (!login.ok()) return ProviderResult::Of(Outcome::LoginFailed, m_itype, login);
    return ProviderResult::Of(Outcome::TokenFailed, m_itype, rv);
}

ProviderResult SMProvider::importCert(const std::string& response, int /*type*/) {
    const ProviderResult notRun = ProviderResult::Of(Outcome::NotRun, m_itype);
    if (!m_backend) return notRun;
    const FamilyRules& rules = FamilyRulesOf(m_itype);
    TokenImport import;
    if (rules.importsInParts) {
        std::vector<std::string> parts;
        // Splits at every single blank and keeps empty parts: "A B C" gives three parts, "A "
        // gives two with the second empty, and an empty response gives one empty part. Parts after
        // the third are not used.
        for (size_t pos = 0;;) {
            size_t blank = response.find(' ', pos);
            parts.push_back(
                response.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
            if (blank == std::string::npos) break;
            pos = blank + 1;
        }
        // Two parts would be a certificate with a wrapped key but no key pair to go with it, which
        // cannot be imported either way.
        if (parts.size() == 2) return notRun;
        import.certificate = Base64::decode64(parts[0]);
        if (import.certificate.empty()) return notRun;
        // With its wrapped key and encrypted key pair: an encryption
        // certificate and its enveloped key pair.
        if (parts.size() > 2) {
            import.withKeyPair = true;
            import.wrappedKey = Base64::decode64(parts[1]);
            import.encryptedKeyPair = Base64::decode64(parts[2]);
        }
    } else {
        if (response.empty()) return notRun;
        import.certificate = Base64::decode64(response);
    }
    // The token is first touched here, after the response has been taken apart, so the data
    // refused above causes no reconnect and no login.
    m_backend->Reconnect();
    TokenLogin::PresentEmptyIfSet(*m_settings, *m_backend);
    TokenResult login;
    const TokenResult rv = TokenLogin::WithLogin(
        *m_settings, *m_backend, [] { return std::string(); }, login,
        [&] { return m_backend->Import(import); });
    if (rv.ok()) return ProviderResult::Of(Outcome::Done, m_itype);
    // A certificate without its key pair on the token, or no open container.
    if (rv.status == TokenStatus::BadInput || rv.status == TokenStatus::NotFound) return notRun;
    // Comes after the two statuses above, so those give NotRun even when the login failed as well.
    if (!login.ok()) return ProviderResult::Of(Outcome::LoginFailed, m_itype, login);
    return ProviderResult::Of(Outcome::TokenFailed, m_itype, rv);
}

ProviderResult SMProvider::exportCert(int index, std::string& result,
                                      const std::string& /*strpass*/) {
    return exportCert(index, m_certvec, result);
}

ProviderResult SMProvider::exportCert(int index, const CertificateList& listed,
                                      std::string& result) {
    const ProviderResult notRun = ProviderResult::Of(Outcome::NotRun, m_itype);
    // FamilyRulesOf answers with the PKCS#11 rules for an unknown type, so without this test such
    // a provider would be treated as one that can export.
    if (m_itype != kSkf && m_itype != kPkcs11) return notRun;
    if (!FamilyRulesOf(m_itype).exportsListed)
        return ProviderResult::Of(Outcome::NotOffered, m_itype);
    // With three certificates listed, 0 to 2 pass; an empty list refuses every index.
    if (index < 0 || static_cast<size_t>(index) >= listed.size()) return notRun;
    certificate_info_t info;
    if (!listed[static_cast<size_t>(index)]->getCertInfo(info, 1).done()) return notRun;
    result = info.PUB;
    return ProviderResult::Of(Outcome::Done, m_itype);
}

ProviderResult SMProvider::deleteCert(int /*index*/) {
    // Nothing is deleted from a token: neither family offers it to pages.
    return ProviderResult::Of(
        m_itype == kSkf || m_itype == kPkcs11 ? Outcome::NotOffered : Outcome::NotRun, m_itype);
}

ProviderResult SMProvider::getKeyCount(std::vector<std::string>& devNameList) {
    // A provider without a back end answers NotOffered here, whereas genCSR and importCert answer
    // NotRun.
    if (!m_backend) return ProviderResult::Of(Outcome::NotOffered, m_itype);
    const TokenResult rv = m_backend->DeviceNames(devNameList);
    // Picked out first because FromToken would turn it into TokenFailed, and a library without
    // this query has not failed.
    if (rv.status == TokenStatus::NotSupported)
        return ProviderResult::Of(Outcome::NotOffered, m_itype, rv);
    return ProviderResult::FromToken(rv, m_itype);
}
