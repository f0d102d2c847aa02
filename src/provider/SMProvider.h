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
    // 0, or the token's removal code while it is pulled out.
    int reset();
    // 0, or the removal code while the token is out; after a removal the
    // token is opened again first.
    int absentCode();
    // Binds a new SKF back end to the library `strname` (used as given).
    // 0 opened, -1 failed or not an SKF provider.
    int probeDevice(const std::string& strname, int itype);
    // A new key pair and its certificate request: PEM for SKF, DER for PKCS#11.
    int genCSR(csr_t& csrinfo, std::string& result);
    int importCert(const std::string& response, int type);
    int exportCert(int index, std::string& result, const std::string& strpass);
    int deleteCert(int index);
    int getKeyCount(std::vector<std::string>& devNameList);

    // Lists the token's certificates that match `ci`, keeps them as
    // certificate objects and returns their display names in `cl`.
    int enumerateCerts(certificate_info_t& ci, certlist& cl);
    // Picks a kept certificate by number; `sc` is written only on success.
    int selectCert(int itype, int certid, std::shared_ptr<SMCertificate>& sc);
    // The same from `listed`, a list this provider made earlier (a session's own).
    int selectCert(int itype, int certid, const CertificateList& listed,
                   std::shared_ptr<SMCertificate>& sc);
    int exportCert(int index, const CertificateList& listed, std::string& result);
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
