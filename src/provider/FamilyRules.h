#pragma once
// Where the SKF and the PKCS#11 families answer differently on the wire. The
// pages rely on each answer as it is, so the differences are kept, here in
// one table, and the provider and the certificates hold no type checks.
#include "token/TokenBackend.h"

struct FamilyRules {
    // getCertList: the record of each certificate read through the subject's
    // attribute map, and the query's country never narrows the list (SKF).
    bool listBySubjectMap;
    // getCertList: with nothing listed, the token's last code (SKF), else -2.
    bool emptyListPassesCode;
    // selectCert: 0 and 1 both select the first, 2 the second, n from 3 on
    // number n - 1 (SKF); else numbers from 0.
    bool selectsFromOne;
    // genCSR: the request as PEM (SKF) or as DER.
    bool requestAsPem;
    // genCSR and impCert: a failure answers the token's code (SKF), else -2
    // (genCSR still answers a failed login's code).
    bool passesTokenCode;
    // impCert: "certificate [wrapped-key encrypted-key-pair]" in Base64 parts
    // (SKF), else one Base64 certificate.
    bool importsInParts;
    // expCert: the listed certificate (PKCS#11), else -1.
    bool exportsListed;
    // The digest object packed with a signature made with digest `digest`
    // (a hash_algo_t).
    int (*packDigestNid)(int digest);
};

// The rules of family `type` (kTokenSkf or kTokenPkcs11); PKCS#11's for
// anything else.
const FamilyRules& FamilyRulesOf(int type);

// A token result as a reply's "code": 0, or the token's code unchanged.
inline int TokenCode(const TokenResult& rv) { return rv.ok() ? 0 : static_cast<int>(rv.code); }
