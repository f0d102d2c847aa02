#pragma once
// Where the SKF and the PKCS#11 families behave differently. The pages rely
// on each behaviour as it is, so the differences are kept, here in one table,
// and the provider and the certificates hold no type checks. Where their
// replies' codes differ is the protocol layer's (protocol/WireCodes.h).
#include "token/TokenBackend.h"

struct FamilyRules {
    // getCertList: the record of each certificate read through the subject's
    // attribute map, and the query's country never narrows the list (SKF).
    bool listBySubjectMap;
    // selectCert: 0 and 1 both select the first, 2 the second, n from 3 on
    // number n - 1 (SKF); else numbers from 0.
    bool selectsFromOne;
    // genCSR: the request as PEM (SKF) or as DER.
    bool requestAsPem;
    // impCert: "certificate [wrapped-key encrypted-key-pair]" in Base64 parts
    // (SKF), else one Base64 certificate.
    bool importsInParts;
    // expCert: the listed certificate (PKCS#11), else not offered.
    bool exportsListed;
    // The digest object packed with a signature made with digest `digest`
    // (a hash_algo_t).
    int (*packDigestNid)(int digest);
};

// The rules of family `type` (kTokenSkf or kTokenPkcs11); PKCS#11's for
// anything else.
const FamilyRules& FamilyRulesOf(int type);
