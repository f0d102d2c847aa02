#pragma once
// The certificate-request record: what a page asked genCSR for (key, subject,
// digest), filled by the command layer and read by the provider layer and the
// SKF back end. It sits at the ground floor so that every layer shares it.
#include <string>

enum hash_algo_t {
    HASH_NULL = 0,
    HASH_MD2 = 1,
    HASH_MD4 = 2,
    HASH_MD5 = 3,
    HASH_SHA1 = 4,
    HASH_SHA1RSA = 5,
    HASH_SM3 = 6,
    HASH_SHA256 = 7,
};

struct csr_t {
    std::string keyLabel;
    bool bExportable = false;
    int keySize = 0;
    int keySerial = 0;
    int notAfter = 0;
    std::string CN;  // UTF-8 subject entries; empty ones are left out
    std::string O;
    std::string OU;
    std::string C;
    std::string E;
    std::string ST;
    std::string L;
    hash_algo_t hash = HASH_NULL;
};
