/*
 * Defines the DER form of EC_SM2_SIG, a SEQUENCE of the integers r and s, with helpers for zero
 * tests and fixed-width big-endian numbers.
 */
#include <openssl/asn1t.h>
#include <string.h>

#include "sm/sm2.h"

extern "C" {

// clang-format off
ASN1_SEQUENCE(EC_SM2_SIG) = {
    ASN1_SIMPLE(EC_SM2_SIG, r, CBIGNUM),
    ASN1_SIMPLE(EC_SM2_SIG, s, CBIGNUM),
} ASN1_SEQUENCE_END(EC_SM2_SIG)

IMPLEMENT_ASN1_FUNCTIONS(EC_SM2_SIG)
    // clang-format on

    int IsArrayZero(const unsigned char* array, size_t len) {
    unsigned char acc = 0;
    // No early exit on a nonzero byte; len 0 gives 1.
    for (size_t i = 0; i < len; ++i) acc |= array[i];
    return acc == 0 ? 1 : 0;
}

int Md_bn2bin(const BIGNUM* b, unsigned char* array, int size) {
    if (array != nullptr && size > 0) memset(array, 0, size_t(size));
    if (b == nullptr) return 0;
    const int len = BN_num_bytes(b);
    // A result above size means array holds only zeros.
    if (array == nullptr || len > size) return len;
    // A 31-byte number with size 32 starts at array + 1, after one zero byte.
    BN_bn2bin(b, array + (size - len));
    return len;
}

}  // extern "C"
