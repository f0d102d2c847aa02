/*
 * Parses a DER certificate and copies subject attributes and the serial number into a candidate,
 * which stays untouched when the result is false.
 */
#include "provider/SubjectMap.h"

#include <openssl/x509.h>

#include <map>
#include <memory>

#include "cms/CX509.h"

bool InfoFromSubjectMap(certificate_info_t* info, const std::string& der) {
    Openssl::COpensslCertificate cert;
    if (!cert.FromDER(der)) return false;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (!subject) return false;
    std::map<std::string, std::string> names = Openssl::CX509Name(subject, false).toMap();
    // An attribute the subject lacks gives an empty string, which replaces whatever the field held
    // before.
    auto value = [&names](const char* key) {
        auto it = names.find(key);
        return it == names.end() ? std::string() : it->second;
    };
    info->CN = value("CN");
    info->C = value("C");
    info->E = value("emailAddress");
    info->O = value("O");
    info->OU = value("OU");
    info->sn = Openssl::CInteger(X509_get_serialNumber(cert.get()), false).toString(true);
    return true;
}
