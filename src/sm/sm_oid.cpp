#include "sm/sm_oid.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>

extern "C" {
int internalsm2oid = -1, internalsm3oid = -1, internalsm4oid = -1, internalsm2dataoid = -1,
    internalsm2signedoid = -1, internalsm2envoid = -1, internalsm2signenvoid = -1,
    internalsm2digestoid = -1, internalsm2encoid = -1, internalsm2_1oid = -1, internalsm2sm3 = -1,
    internalsm2sm3sign = -1;
}

namespace {

struct Row {
    int internal;
    const char* oid;
    const char* sn;
    const char* ln;
    int* slot;
};

// In registration order; the row index is internal - 958.
const Row kRows[] = {
    {958, "1.2.156.10197.1.301", "SM2", "sm2", &internalsm2oid},
    {959, "1.2.156.10197.1.401", "SM3", "sm3", &internalsm3oid},
    {960, "1.2.156.10197.1.104", "SM4", "sm4", &internalsm4oid},
    {961, "1.2.156.10197.6.1.4.2.1", "SM2P7DATA", "sm2p7data", &internalsm2dataoid},
    {962, "1.2.156.10197.6.1.4.2.2", "SM2P7SIGNED", "sm2p7signed", &internalsm2signedoid},
    {963, "1.2.156.10197.6.1.4.2.3", "SM2P7ENVDATA", "sm2p7envdata", &internalsm2envoid},
    {964, "1.2.156.10197.6.1.4.2.4", "SM2P7SIGNENVDATA", "sm2p7signenvdata",
     &internalsm2signenvoid},
    {965, "1.2.156.10197.6.1.4.2.5", "SM2P7DIGEST", "sm2p7digest", &internalsm2digestoid},
    {966, "1.2.156.10197.6.1.4.2.6", "SM2P7ENCRYPTED", "sm2p7encrypted", &internalsm2encoid},
    {967, "1.2.156.10197.1.301.1", "SM2-1", "sm2-1", &internalsm2_1oid},
    {968, "1.2.156.10197.1.301.3", "SM2SM3", "sm2sm3", &internalsm2sm3},
    {969, "1.2.156.10197.1.501", "SM2SM3SIGN", "sm2sm3sign", &internalsm2sm3sign},
};
constexpr int kFirst = 958;
constexpr int kLast = 969;
constexpr int kLastTranslated = 967;

std::once_flag g_registered;

// Ties one row to the library's table. An identifier the library already
// knows (SM2, SM3, SM2-with-SM3 on OpenSSL 3) keeps the library's object and
// number; a missing one is created with our names, or with no names when the
// library already uses one of ours for something else. A failed creation is
// not retried.
void register_row(const Row& row) {
    if (*row.slot != -1) return;
    ERR_set_mark();
    int nid = OBJ_txt2nid(row.oid);
    if (nid == NID_undef) nid = OBJ_create(row.oid, row.sn, row.ln);
    if (nid == NID_undef) nid = OBJ_create(row.oid, nullptr, nullptr);
    ERR_pop_to_mark();
    *row.slot = nid;
}

}  // namespace

extern "C" {

void initsm2internalnid(void) {
    // Once, even when threads make their first sessions together.
    std::call_once(g_registered, [] {
        for (const Row& row : kRows) register_row(row);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    });
}

ASN1_OBJECT* SM2_OBJ_nid2obj(int n) {
    if (n >= kFirst && n <= kLast) {
        const Row& row = kRows[n - kFirst];
        register_row(row);
        if (*row.slot == NID_undef) return nullptr;
        return OBJ_nid2obj(*row.slot);
    }
    // Below the SM rows a number is the library's own object. Above them
    // nothing is ours: the library may know such numbers, but they are not
    // the system's identifiers, so they yield null.
    if (n > kLast || n <= NID_undef) return nullptr;
    ERR_set_mark();
    ASN1_OBJECT* obj = OBJ_nid2obj(n);
    ERR_pop_to_mark();
    return obj;
}

int translateinternalnid(int nid) {
    if (nid <= NID_undef) return -1;
    for (const Row& row : kRows) {
        if (row.internal > kLastTranslated) break;
        // Identifiers the library knows by itself map before registration.
        register_row(row);
        if (*row.slot == nid) return row.internal;
    }
    return -1;
}

int SM2_internal2nid(int n) {
    if (n < kFirst || n > kLast) return NID_undef;
    const Row& row = kRows[n - kFirst];
    register_row(row);
    return *row.slot == -1 ? NID_undef : *row.slot;
}

}  // extern "C"
