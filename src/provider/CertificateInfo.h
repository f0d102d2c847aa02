#pragma once
// The certificate summary that serves as query, as enumeration candidate and
// as the reply of the certificate-information command.
#include <string>
#include <vector>

struct _CERTIFICATE_INFO_ {
    std::string subject;
    std::string sn;  // serial number as BN_bn2hex writes it
    std::string CN;
    std::string C;
    std::string E;
    std::string O;
    std::string OU;
    std::string PUB;  // the certificate as Base64
    int nKeys = 2;

    // True when this record (the candidate) satisfies the query `ci`: every
    // non-empty query field equal apart from ASCII case, the serial number
    // also apart from leading zeros. A null query matches nothing.
    bool match(const _CERTIFICATE_INFO_* ci) const;
};
typedef _CERTIFICATE_INFO_ certificate_info_t;

// Fills sn, CN, C, E, O and OU from a DER certificate (OU: every unit, each
// followed by a blank). A certificate that does not parse leaves the record
// as it was. Always true.
bool GetInfoEx(_CERTIFICATE_INFO_* info, const std::string& der);
