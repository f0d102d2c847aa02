#pragma once
// SM3 hash (GB/T 32905, GM/T 0004): the bare block functions and the digest
// record that hands our SM3 to the crypto library's digest interface.
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#define SM3_DIGEST_LENGTH 32
#define SM3_CBLOCK 64

#ifdef __cplusplus
extern "C" {
#endif

// Hash state. Regs is the chaining value A..H, BitLen the message length in
// bits (low word first), W0..W15 collect the bytes of the block being filled
// as big-endian words; the rest of W and WDot is working space of the
// layout the state has always had (the expansion itself runs in registers).
typedef struct SM3state_st {
    uint32_t Regs[8];
    uint32_t BitLen[2];
    uint32_t W[68];
    uint32_t WDot[64];
} SM3_CTX;

// All return 1 on success and 0 for a null state (or null data with a
// non-zero length, or a null output), touching nothing then.
int SM3_Init(SM3_CTX* s);
int SM3_Update(SM3_CTX* s, const unsigned char* data, size_t len);
int SM3_Final(SM3_CTX* s, unsigned char* hash);
// Compression function on the block held in W0..W15.
void SM3_Transform(SM3_CTX* s);

#ifdef __cplusplus
}

namespace sm {
// The SM3 digest record: 32-byte result, 64-byte blocks, computed by the
// functions above. Our internal number for it is 959 (SM_OID_SM3);
// EVP_MD_get_type() reports the library's number, which translateinternalnid
// maps back to 959. The crypto library exports a global EVP_sm3 of its own,
// so ours lives in this namespace and must always be called as sm::EVP_sm3().
const EVP_MD* EVP_sm3();

// The compression code in use: 0 the portable rounds, 1 with the message
// expansion in AVX2 registers, 2 the same with AVX-512VL rotations. Picks
// the highest that is at most `highest` and that this processor runs, and
// returns it; the default is the highest. For tests of every path.
int sm3_use_code(int highest);

// One-shot helper: SM3 over len bytes into out (32 bytes).
void sm3(const void* data, size_t len, unsigned char out[SM3_DIGEST_LENGTH]);
}  // namespace sm
#endif
