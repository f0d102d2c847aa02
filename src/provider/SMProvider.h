#pragma once
// One loaded token library with the token it opened: an SKF library (type 3)
// or a PKCS#11 module (type 4), reached through its TokenBackend. Holds the
// certificates of its last enumeration.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "codec/CertRequestRecord.h"
#include "provider/CertificateInfo.h"
#include "provider/ProviderResult.h"

class SMCertificate;
class TokenBackend;
struct TokenSettings;

typedef std::list<std::string> certlist;
typedef std::vector<std::shared_ptr<SMCertificate>> CertificateList;

class SMProvider {
public:
    enum { kSkf = 3, kPkcs11 = 4 };

    // `settings`: which libraries may be loaded, where they run and how their
    // tokens are logged in to; shared with the certificates it lists.
    SMProvider(const std::string& strname, int itype,
               std::shared_ptr<const TokenSettings> settings);
    ~SMProvider();
    SMProvider(const SMProvider&) = delete;
    SMProvider& operator=(const SMProvider&) = delete;

    bool isValid() const { return m_bisvalid; }
    int type() const { return m_itype; }
    const std::string& name() const { return m_name; }

    // Reopens the token from scratch; the certificates stay listed.
    // Done, or Removed while the token is pulled out.
    ProviderResult reset();
    // Done, or Removed while the token is out; after a removal the token is
    // opened again first.
    ProviderResult absent();
    // Binds a new SKF back end to the library `strname` (used as given):
    // Done, NotOffered for another type, or Failed.
    ProviderResult probeDevice(const std::string& strname, int itype);
    // A new key pair and its certificate request: PEM for SKF, DER for PKCS#11.
    // Done, LoginFailed, TokenFailed, or NotRun.
    ProviderResult genCSR(csr_t& csrinfo, std::string& result);
    // Done, NotRun (unusable data, or a certificate without its key pair),
    // LoginFailed or TokenFailed.
    ProviderResult importCert(const std::string& response, int type);
    ProviderResult exportCert(int index, std::string& result, const std::string& strpass);
    // NotOffered: certificates are not deleted from a token.
    ProviderResult deleteCert(int index);
    // The SKF library's device names: Done, TokenFailed, or NotOffered.
    ProviderResult getKeyCount(std::vector<std::string>& devNameList);

    // Lists the token's certificates that match `ci`, keeps them as
    // certificate objects and returns their display names in `cl`. Done, or
    // NothingListed with the token's last result.
    ProviderResult enumerateCerts(certificate_info_t& ci, certlist& cl);
    // Picks a kept certificate by number; `sc` is written only on success
    // (Done; NotRun for a number that selects nothing).
    ProviderResult selectCert(int itype, int certid, std::shared_ptr<SMCertificate>& sc);
    // The same from `listed`, a list this provider made earlier (a session's own).
    ProviderResult selectCert(int itype, int certid, const CertificateList& listed,
                              std::shared_ptr<SMCertificate>& sc);
    // Done, NotOffered (SKF), or NotRun for a number outside the list.
    ProviderResult exportCert(int index, const CertificateList& listed, std::string& result);
    // The certificate objects of the last enumeration, in list order.
    const CertificateList& listed() const { return m_certvec; }
    // Their certificates as Base64 DER texts, in the same order.
    const std::vector<std::string>& listedTexts() const { return m_certTexts; }

private:
    std::string m_name;
    int m_itype;
    std::shared_ptr<const TokenSettings> m_settings;
    CertificateList m_certvec;
    certlist m_certlist;
    std::vector<std::string> m_certTexts;
    bool m_bisvalid = false;
    // Shared with the certificates bound to it, so a back end replaced by the
    // device probe lives on while they use it.
    std::shared_ptr<TokenBackend> m_backend;
};
