#pragma once
#include <string>

#include "provider/CertificateInfo.h"

// Fills sn, CN, C, E, O and OU of an SKF enumeration candidate from the
// subject's attribute map (the last attribute of each name wins). False when
// the certificate or its subject cannot be read.
bool InfoFromSubjectMap(certificate_info_t* info, const std::string& der);
