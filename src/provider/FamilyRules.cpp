/*
 * Keeps one constant rule record per token family and hands out a reference to it, so callers read
 * a field instead of testing the type.
 */
#include "provider/FamilyRules.h"

#include <openssl/obj_mac.h>

#include "sm/sm_oid.h"

namespace {
int SkfPackNid(int digest) {
    switch (digest) {
        case HASH_SM3: return SM_OID_SM3;
        case HASH_SHA1: return NID_sha1;
        case HASH_MD5: return NID_md5;
        case HASH_SHA256: return NID_sha256;
        default: return NID_sha256WithRSAEncryption;  // signed on the token with SHA-256
    }
}

int Pkcs11PackNid(int digest) {
    switch (digest) {
        case HASH_MD2: return NID_md2;
        case HASH_MD5: return NID_md5;
        case HASH_SM3: return SM_OID_SM3;
        case HASH_SHA256: return NID_sha256;
        default: return NID_sha1;
    }
}

// The values follow the field order of FamilyRules, so reordering its bool fields would change
// behaviour here without a compile error.
const FamilyRules kSkf = {true, true, true, true, false, SkfPackNid};
const FamilyRules kPkcs11 = {false, false, false, false, true, Pkcs11PackNid};
}  // namespace

const FamilyRules& FamilyRulesOf(int type) { return type == kTokenSkf ? kSkf : kPkcs11; }
