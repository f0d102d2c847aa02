/*
 * Reads the serial number and subject fields out of a DER certificate and compares such a record
 * with a query. GetInfoEx fills the record and match tests it, with the query passed as the
 * argument and the certificate's record as the object itself. Empty query fields match everything,
 * so an empty query accepts any certificate.
 */
#include "provider/CertificateInfo.h"

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

#include "cms/CX509.h"
#include "codec/OsslPtr.h"
#include "codec/Trace.h"

namespace {
std::string lowered(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
    // UTF-8 text can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Only the query may be empty to match; swapping the arguments would change the result.
bool sameIgnoringCase(const std::string& query, const std::string& candidate) {
    return query.empty() || lowered(query) == lowered(candidate);
}

// "00A1" becomes "A1", and "000" becomes empty.
std::string withoutLeadingZeros(const std::string& s) {
    size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? std::string() : s.substr(first);
}

// The first subject attribute with this identifier, as stored (at most
// 2,047 bytes, as read through a 2,048-byte buffer).
void firstEntry(X509_NAME* name, int nid, std::string& out) {
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    size_t len = static_cast<size_t>(ASN1_STRING_length(value));
    if (len > 2047) len = 2047;
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), len);
    // Read as a C string, as the buffer it went through was.
    out = text.substr(0, text.find('\0'));
}
}  // namespace

bool _CERTIFICATE_INFO_::match(const _CERTIFICATE_INFO_* ci) const {
    if (!ci) {
        sg_trace("ci 为空");
        return false;
    }
    if (!sameIgnoringCase(ci->subject, subject)) return false;
    // Without their leading zeros both serial numbers must still be equal
    // as whole texts: a query of only zeros matches only a zero serial.
    if (!ci->sn.empty() && ci->sn != sn &&
        lowered(withoutLeadingZeros(ci->sn)) != lowered(withoutLeadingZeros(sn)))
        return false;
    return sameIgnoringCase(ci->CN, CN) && sameIgnoringCase(ci->C, C) &&
           sameIgnoringCase(ci->E, E) && sameIgnoringCase(ci->O, O) && sameIgnoringCase(ci->OU, OU);
}

bool GetInfoEx(_CERTIFICATE_INFO_* info, const std::string& der) {
    OsslPtr<X509> x(Openssl::x509_parsed(der));
    // An unreadable certificate also returns true and leaves `info` unchanged, so the result
    // cannot be used to detect it.
    if (!x) return true;

    OsslPtr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    if (bn) {
        OsslPtr<char> hex(BN_bn2hex(bn.get()));
        if (hex) info->sn = hex.get();
    }
    X509_NAME* subject = X509_get_subject_name(x.get());
    firstEntry(subject, NID_commonName, info->CN);
    firstEntry(subject, NID_countryName, info->C);
    firstEntry(subject, NID_pkcs9_emailAddress, info->E);
    firstEntry(subject, NID_organizationName, info->O);
    std::string ou;
    // Each search resumes after the index last found. Units "A" and "B" give "A B ", and the
    // trailing space takes part in the comparison in match.
    for (int at = -1;
         (at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, at)) >= 0;) {
        std::string unit;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        unit.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<size_t>(ASN1_STRING_length(value)));
        ou += unit + " ";
    }
    info->OU = ou;
    return true;
}
