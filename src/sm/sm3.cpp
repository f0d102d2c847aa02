// The digest record is built with the library's method constructors, which
// OpenSSL 3 marks deprecated but still offers for application digests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm/sm3.h"

#include <string.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t P0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }
inline uint32_t load_be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void store_be32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Round constants T_j already rotated left by j.
struct RoundConstants {
    uint32_t k[64];
    constexpr RoundConstants() : k() {
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
            unsigned n = j % 32;
            k[j] = n ? (t << n) | (t >> (32 - n)) : t;
        }
    }
};
constexpr RoundConstants kT;

constexpr uint32_t kIV[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

// One round; the new A lands in D and the new E in H, so the next round
// takes the registers rotated by one place. The message words live in a
// window of 16: W[j] is w[j % 16].
#define SM3_W(j) w[(j)&15]
#define SM3_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)                              \
    do {                                                                          \
        const uint32_t a12 = rotl(A, 12);                                         \
        const uint32_t ss1 = rotl(a12 + E + kT.k[j], 7);                          \
        const uint32_t ss2 = ss1 ^ a12;                                           \
        const uint32_t tt1 = FF(A, B, C) + D + ss2 + (SM3_W(j) ^ SM3_W((j) + 4)); \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + SM3_W(j);                    \
        B = rotl(B, 9);                                                           \
        D = tt1;                                                                  \
        F = rotl(F, 19);                                                          \
        H = P0(tt2);                                                              \
    } while (0)

// W[i] replaces W[i-16] in the window; it is made just before round i-4,
// the first one to need it.
#define SM3_EXPAND(i)                                                      \
    SM3_W(i) = P1(SM3_W((i)-16) ^ SM3_W((i)-9) ^ rotl(SM3_W((i)-3), 15)) ^ \
               rotl(SM3_W((i)-13), 7) ^ SM3_W((i)-6)

#define SM3_ROUND4(j, FF, GG)                           \
    if ((j) + 4 >= 16) {                                \
        SM3_EXPAND((j) + 4);                            \
        SM3_EXPAND((j) + 5);                            \
        SM3_EXPAND((j) + 6);                            \
        SM3_EXPAND((j) + 7);                            \
    }                                                   \
    SM3_ROUND(A, B, C, D, E, F, G, H, (j), FF, GG);     \
    SM3_ROUND(D, A, B, C, H, E, F, G, (j) + 1, FF, GG); \
    SM3_ROUND(C, D, A, B, G, H, E, F, (j) + 2, FF, GG); \
    SM3_ROUND(B, C, D, A, F, G, H, E, (j) + 3, FF, GG)

// Compresses the 16 message words m into V.
__attribute__((always_inline)) inline void compress(uint32_t V[8], const uint32_t m[16]) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = m[i];
    uint32_t A = V[0], B = V[1], C = V[2], D = V[3];
    uint32_t E = V[4], F = V[5], G = V[6], H = V[7];
    SM3_ROUND4(0, SM3_FF0, SM3_GG0);
    SM3_ROUND4(4, SM3_FF0, SM3_GG0);
    SM3_ROUND4(8, SM3_FF0, SM3_GG0);
    SM3_ROUND4(12, SM3_FF0, SM3_GG0);
    SM3_ROUND4(16, SM3_FF1, SM3_GG1);
    SM3_ROUND4(20, SM3_FF1, SM3_GG1);
    SM3_ROUND4(24, SM3_FF1, SM3_GG1);
    SM3_ROUND4(28, SM3_FF1, SM3_GG1);
    SM3_ROUND4(32, SM3_FF1, SM3_GG1);
    SM3_ROUND4(36, SM3_FF1, SM3_GG1);
    SM3_ROUND4(40, SM3_FF1, SM3_GG1);
    SM3_ROUND4(44, SM3_FF1, SM3_GG1);
    SM3_ROUND4(48, SM3_FF1, SM3_GG1);
    SM3_ROUND4(52, SM3_FF1, SM3_GG1);
    SM3_ROUND4(56, SM3_FF1, SM3_GG1);
    SM3_ROUND4(60, SM3_FF1, SM3_GG1);
    V[0] ^= A;
    V[1] ^= B;
    V[2] ^= C;
    V[3] ^= D;
    V[4] ^= E;
    V[5] ^= F;
    V[6] ^= G;
    V[7] ^= H;
}

// Whole blocks straight from the caller's buffer. Where the processor has
// BMI2, its copy-free rotate (rorx) saves a third of the register moves.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("bmi2", "default")))
#endif
void compress_blocks(uint32_t V[8], const unsigned char* p, size_t blocks)
{
    uint32_t W[16];
    for (; blocks; --blocks, p += SM3_CBLOCK) {
        for (int i = 0; i < 16; ++i) W[i] = load_be32(p + 4 * i);
        compress(V, W);
    }
}

// The block already collected as words (the final padding block, or a
// block filled a byte at a time), with the same choice of instructions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("bmi2", "default")))
#endif
void compress_words(uint32_t V[8], const uint32_t W[16])
{
    compress(V, W);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Message expansion four words at a time in vector registers, interleaved
// with the scalar rounds, which then only load W[j] and W[j] ^ W[j+4].
// The ring X0..X3 holds W[4g..4g+15]; from it come W[4g+16..4g+19]:
//   W[i] = P1(W[i-16] ^ W[i-9] ^ (W[i-3] <<< 15)) ^ (W[i-13] <<< 7) ^ W[i-6]
// except that the last lane's W[i-3] is the first lane's result. P1 is
// linear over xor, so that lane is computed without the term and gets
// P1(W[i-3] <<< 15) xored in once the first lane is known.
#define SM3V_TARGET __attribute__((target("avx2,bmi,bmi2")))
typedef uint32_t V4 __attribute__((vector_size(16)));
#define SM3V_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

SM3V_TARGET __attribute__((always_inline)) inline V4 sm3_expand4(V4 x0, V4 x1, V4 x2, V4 x3) {
    const __m128i i0 = __m128i(x0), i1 = __m128i(x1), i2 = __m128i(x2), i3 = __m128i(x3);
    const V4 w3 = V4(_mm_alignr_epi8(i1, i0, 12));  // W[i-13]
    const V4 w7 = V4(_mm_alignr_epi8(i2, i1, 12));  // W[i-9]
    const V4 w10 = V4(_mm_alignr_epi8(i3, i2, 8));  // W[i-6]
    const V4 w13 = V4(_mm_srli_si128(i3, 4));       // W[i-3], last lane 0
    V4 t = x0 ^ w7 ^ SM3V_ROTL(w13, 15);
    t = t ^ SM3V_ROTL(t, 15) ^ SM3V_ROTL(t, 23);
    t = t ^ SM3V_ROTL(w3, 7) ^ w10;
    const V4 u = V4(_mm_slli_si128(__m128i(t), 12));  // the first lane, moved to the last
    return t ^ SM3V_ROTL(u, 15) ^ SM3V_ROTL(u, 30) ^ SM3V_ROTL(u, 6);
}

#define SM3V_ROUND(A, B, C, D, E, F, G, H, j, FF, GG)       \
    do {                                                    \
        const uint32_t a12 = rotl(A, 12);                   \
        const uint32_t ss1 = rotl(a12 + E + kT.k[j], 7);    \
        const uint32_t ss2 = ss1 ^ a12;                     \
        const uint32_t tt1 = FF(A, B, C) + D + ss2 + wp[j]; \
        const uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];  \
        B = rotl(B, 9);                                     \
        D = tt1;                                            \
        F = rotl(F, 19);                                    \
        H = P0(tt2);                                        \
    } while (0)
// The same choice as SM3_GG1; the two parts have no bit in common, so
// the sum is their union, and andn makes it two instructions.
#define SM3V_GG1(x, y, z) (((x) & (y)) + (~(x) & (z)))

#define SM3V_GROUP(g, FF, GG)                                              \
    do {                                                                   \
        *reinterpret_cast<V4*>(w + 4 * (g)) = X0;                          \
        *reinterpret_cast<V4*>(wp + 4 * (g)) = X0 ^ X1;                    \
        /* the rounds read the words back from memory, not lane by lane */ \
        __asm__(""                                                         \
                : "+m"(*reinterpret_cast<V4*>(w + 4 * (g))),               \
                  "+m"(*reinterpret_cast<V4*>(wp + 4 * (g))));             \
        const V4 next = (g) <= 12 ? sm3_expand4(X0, X1, X2, X3) : X3;      \
        X0 = X1;                                                           \
        X1 = X2;                                                           \
        X2 = X3;                                                           \
        X3 = next;                                                         \
        SM3V_ROUND(A, B, C, D, E, F, G, H, 4 * (g), FF, GG);               \
        SM3V_ROUND(D, A, B, C, H, E, F, G, 4 * (g) + 1, FF, GG);           \
        SM3V_ROUND(C, D, A, B, G, H, E, F, 4 * (g) + 2, FF, GG);           \
        SM3V_ROUND(B, C, D, A, F, G, H, E, 4 * (g) + 3, FF, GG);           \
    } while (0)

// Blocks of bytes (big-endian words) or, with Words, blocks of words.
template <bool Words>
SM3V_TARGET __attribute__((always_inline)) inline void compress_vec(uint32_t V[8],
                                                                    const unsigned char* p,
                                                                    size_t blocks) {
    const __m128i order = Words
                              ? _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                              : _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    alignas(16) uint32_t w[64], wp[64];
    for (; blocks; --blocks, p += SM3_CBLOCK) {
        V4 X0 = V4(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order));
        V4 X1 =
            V4(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), order));
        V4 X2 =
            V4(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), order));
        V4 X3 =
            V4(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), order));
        uint32_t A = V[0], B = V[1], C = V[2], D = V[3];
        uint32_t E = V[4], F = V[5], G = V[6], H = V[7];
        SM3V_GROUP(0, SM3_FF0, SM3_GG0);
        SM3V_GROUP(1, SM3_FF0, SM3_GG0);
        SM3V_GROUP(2, SM3_FF0, SM3_GG0);
        SM3V_GROUP(3, SM3_FF0, SM3_GG0);
        SM3V_GROUP(4, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(5, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(6, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(7, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(8, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(9, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(10, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(11, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(12, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(13, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(14, SM3_FF1, SM3V_GG1);
        SM3V_GROUP(15, SM3_FF1, SM3V_GG1);
        V[0] ^= A;
        V[1] ^= B;
        V[2] ^= C;
        V[3] ^= D;
        V[4] ^= E;
        V[5] ^= F;
        V[6] ^= G;
        V[7] ^= H;
    }
}

SM3V_TARGET void compress_blocks_avx2(uint32_t V[8], const unsigned char* p, size_t blocks) {
    compress_vec<false>(V, p, blocks);
}
SM3V_TARGET void compress_words_avx2(uint32_t V[8], const uint32_t W[16]) {
    compress_vec<true>(V, reinterpret_cast<const unsigned char*>(W), 1);
}

// With AVX-512VL each vector rotation is one instruction.
__attribute__((target("avx512vl,avx2,bmi,bmi2"))) void compress_blocks_avx512(
    uint32_t V[8], const unsigned char* p, size_t blocks) {
    compress_vec<false>(V, p, blocks);
}
__attribute__((target("avx512vl,avx2,bmi,bmi2"))) void compress_words_avx512(uint32_t V[8],
                                                                             const uint32_t W[16]) {
    compress_vec<true>(V, reinterpret_cast<const unsigned char*>(W), 1);
}
#endif

// The compression for this processor, chosen before main; until then (a
// digest made while other objects are being set up) the scalar one.
void (*compress_blocks_fn)(uint32_t V[8], const unsigned char* p, size_t blocks) = compress_blocks;
void (*compress_words_fn)(uint32_t V[8], const uint32_t W[16]) = compress_words;

// The highest code this processor runs (see sm::sm3_use_code).
int cpu_code() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
        !__builtin_cpu_supports("bmi2"))
        return 0;
    return __builtin_cpu_supports("avx512vl") ? 2 : 1;
#else
    return 0;
#endif
}

int use_code(int highest) {
    static const int available = cpu_code();
    const int code = highest < available ? (highest < 0 ? 0 : highest) : available;
    compress_blocks_fn = compress_blocks;
    compress_words_fn = compress_words;
#if defined(__x86_64__) && defined(__GNUC__)
    if (code == 2) {
        compress_blocks_fn = compress_blocks_avx512;
        compress_words_fn = compress_words_avx512;
    } else if (code == 1) {
        compress_blocks_fn = compress_blocks_avx2;
        compress_words_fn = compress_words_avx2;
    }
#endif
    return code;
}
const int kCodeAtStart = use_code(2);

// Byte pos (0..63) of the block being filled, kept as big-endian words.
inline void put_byte(SM3_CTX* s, size_t pos, unsigned char b) {
    const unsigned shift = 24 - 8 * unsigned(pos & 3);
    if ((pos & 3) == 0) s->W[pos >> 2] = uint32_t(b) << 24;
    else s->W[pos >> 2] |= uint32_t(b) << shift;
}

inline uint64_t bit_length(const SM3_CTX* s) {
    return (uint64_t(s->BitLen[1]) << 32) | s->BitLen[0];
}

}  // namespace

extern "C" {

int SM3_Init(SM3_CTX* s) {
    if (s == nullptr) return 0;
    memcpy(s->Regs, kIV, sizeof s->Regs);
    memset(s->BitLen, 0, sizeof s->BitLen);
    memset(s->W, 0, sizeof s->W);
    memset(s->WDot, 0, sizeof s->WDot);
    return 1;
}

void SM3_Transform(SM3_CTX* s) {
    if (s == nullptr) return;
    compress_words_fn(s->Regs, s->W);
}

int SM3_Update(SM3_CTX* s, const unsigned char* data, size_t len) {
    if (s == nullptr || (data == nullptr && len != 0)) return 0;
    size_t pos = (s->BitLen[0] >> 3) & 63;
    const uint64_t bits = bit_length(s) + (uint64_t(len) << 3);
    s->BitLen[0] = uint32_t(bits);
    s->BitLen[1] = uint32_t(bits >> 32);

    if (pos != 0) {
        for (; len != 0 && pos != 0; --len) {
            put_byte(s, pos, *data++);
            if (++pos == SM3_CBLOCK) {
                SM3_Transform(s);
                pos = 0;
            }
        }
    }
    if (len >= SM3_CBLOCK) {
        const size_t blocks = len / SM3_CBLOCK;
        compress_blocks_fn(s->Regs, data, blocks);
        data += blocks * SM3_CBLOCK;
        len -= blocks * SM3_CBLOCK;
    }
    for (; len != 0; --len) put_byte(s, pos++, *data++);
    return 1;
}

int SM3_Final(SM3_CTX* s, unsigned char* hash) {
    if (s == nullptr || hash == nullptr) return 0;
    const uint64_t bits = bit_length(s);
    size_t pos = (s->BitLen[0] >> 3) & 63;
    put_byte(s, pos++, 0x80);
    if (pos > 56) {
        for (size_t w = (pos + 3) / 4; w < 16; ++w) s->W[w] = 0;
        SM3_Transform(s);
        pos = 0;
    }
    for (size_t w = (pos + 3) / 4; w < 14; ++w) s->W[w] = 0;
    s->W[14] = uint32_t(bits >> 32);
    s->W[15] = uint32_t(bits);
    SM3_Transform(s);
    for (int i = 0; i < 8; ++i) store_be32(hash + 4 * i, s->Regs[i]);
    return 1;
}

}  // extern "C"

namespace {

int md_init(EVP_MD_CTX* ctx) { return SM3_Init(static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx))); }
int md_update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    return SM3_Update(static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx)),
                      static_cast<const unsigned char*>(data), count);
}
int md_final(EVP_MD_CTX* ctx, unsigned char* md) {
    return SM3_Final(static_cast<SM3_CTX*>(EVP_MD_CTX_md_data(ctx)), md);
}

EVP_MD* make_record() {
    // Type is the library's number for 1.2.156.10197.1.401; no key type.
    EVP_MD* md = EVP_MD_meth_new(NID_sm3, NID_undef);
    if (md == nullptr) return nullptr;
    if (!EVP_MD_meth_set_result_size(md, SM3_DIGEST_LENGTH) ||
        !EVP_MD_meth_set_input_blocksize(md, SM3_CBLOCK) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(SM3_CTX)) || !EVP_MD_meth_set_flags(md, 0) ||
        !EVP_MD_meth_set_init(md, md_init) || !EVP_MD_meth_set_update(md, md_update) ||
        !EVP_MD_meth_set_final(md, md_final)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

}  // namespace

namespace sm {

const EVP_MD* EVP_sm3() {
    // One record for the process, made on first use and kept to the end.
    static EVP_MD* const record = make_record();
    return record;
}

int sm3_use_code(int highest) { return use_code(highest); }

void sm3(const void* data, size_t len, unsigned char out[SM3_DIGEST_LENGTH]) {
    SM3_CTX ctx;
    SM3_Init(&ctx);
    SM3_Update(&ctx, static_cast<const unsigned char*>(data), len);
    SM3_Final(&ctx, out);
    OPENSSL_cleanse(&ctx, sizeof ctx);
}

}  // namespace sm
