/*
 * Converts raw byte strings and fixed 32-byte fields into OpenSSL keys, signatures, ciphertexts
 * and certificates, and back again. Key parts travel through a parameter builder into one shared
 * import helper, while signing, verifying and decrypting set up a fresh context per call, so calls
 * share no state. Failure is reported as false, a null owner or an empty string. To sign a message
 * with SM2, a caller first derives Z from the public point, hashes Z followed by the message with
 * SM3, and hands that 32-byte result over as e.
 */
#include "SoftCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

namespace softskf {

namespace {

using BnPtr = OsslPtr<BIGNUM>;
using BnCtxPtr = OsslPtr<BN_CTX>;
using GroupPtr = OsslPtr<EC_GROUP>;
using PointPtr = OsslPtr<EC_POINT>;
using PKeyCtxPtr = OsslPtr<EVP_PKEY_CTX>;
using BioPtr = OsslPtr<BIO>;
using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD>;
using ParamPtr = OsslPtr<OSSL_PARAM>;
using SigPtr = OsslPtr<ECDSA_SIG>;
using X509SigPtr = OsslPtr<X509_SIG>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX>;

// Reads the bytes as an unsigned big-endian number. An empty string gives zero, not null, which is
// why the RSA builders below test for zero as well as for null.
BnPtr bnFrom(const std::string& bytes) {
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr));
}

// Gives the minimal big-endian form, so leading zeros are gone and zero itself becomes an empty
// string. Fields of fixed width use BN_bn2binpad instead.
std::string bnBytes(const BIGNUM* bn) {
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

// Imports a finished parameter array as a key of the named type. The selection must agree with
// what the array holds: a key pair needs the private value too, a public key does not.
PKeyPtr fromData(const char* type, int selection, OSSL_PARAM* params) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
        return PKeyPtr();
    return PKeyPtr(key);
}

// Takes the public point in its encoded form and, when priv is not null, the private scalar. It
// doesn't compare the two, so the caller must pass a point that really belongs to priv.
PKeyPtr sm2FromParams(const unsigned char* pub, size_t pubLen, const BIGNUM* priv) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen) != 1)
        return PKeyPtr();
    if (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)
        return PKeyPtr();
    // The builder keeps references to the pushed values and copies them here, so pub and priv must
    // stay alive up to this call.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return PKeyPtr();
    return fromData("SM2", priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get());
}

}  // namespace

const char kDefaultSm2Id[] = "1234567812345678";

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// released. An empty string has no byte to point at and is skipped.
SecureBytes::~SecureBytes() {
    if (!data.empty()) OPENSSL_cleanse(&data[0], data.size());
}

// Goes by OpenSSL's type name, so an EC key that isn't of type SM2, or an RSA-PSS key, comes out
// as None. Null is accepted and gives None too, so the functions that start with this test need no
// null check of their own.
KeyAlg keyAlgOf(const EVP_PKEY* key) {
    if (!key) return KeyAlg::None;
    if (EVP_PKEY_is_a(key, "SM2")) return KeyAlg::Sm2;
    if (EVP_PKEY_is_a(key, "RSA")) return KeyAlg::Rsa;
    return KeyAlg::None;
}

PKeyPtr generateSm2Key() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

PKeyPtr generateRsaKey(unsigned bits) {
    // The size is read from a variable argument list as size_t, so the cast is required: a plain
    // unsigned would be fetched with the wrong width on 64-bit platforms.
    return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// The result holds the key in clear text and the caller becomes responsible for wiping it, for
// example by storing it in SecureBytes.
std::string privateKeyToPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::string();
    char* p = nullptr;
    // p points into the buffer owned by bio and has no terminating null, so the text is copied by
    // length while bio still lives.
    long n = BIO_get_mem_data(bio.get(), &p);
    std::string pem(p, static_cast<size_t>(n));
    // The memory BIO is cleansed on free only for secure heaps; wipe it here.
    OPENSSL_cleanse(p, static_cast<size_t>(n));
    return pem;
}

// Accepts whatever private key type the PEM holds; a caller that needs SM2 or RSA has to ask
// keyAlgOf afterwards. The BIO reads pem in place, without a copy.
PKeyPtr privateKeyFromPem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return PKeyPtr();
    return PKeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Splits the uncompressed point of 65 bytes: the marker 0x04 at offset 0, x at 1 to 32 and y at 33
// to 64. Another encoding, such as the 33-byte compressed one, is refused, and x and y are written
// only after the checks have passed.
bool sm2PublicXY(const EVP_PKEY* key, unsigned char x[32], unsigned char y[32]) {
    unsigned char pub[65];
    size_t len = 0;
    if (keyAlgOf(key) != KeyAlg::Sm2 ||
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 ||
        len != 65 || pub[0] != 0x04)
        return false;
    std::memcpy(x, pub + 1, 32);
    std::memcpy(y, pub + 33, 32);
    return true;
}

// The reverse of sm2PublicXY: puts the 0x04 marker and both coordinates together and imports them
// without a private part.
PKeyPtr sm2PublicKey(const unsigned char x[32], const unsigned char y[32]) {
    unsigned char pub[65];
    pub[0] = 0x04;
    std::memcpy(pub + 1, x, 32);
    std::memcpy(pub + 33, y, 32);
    return sm2FromParams(pub, sizeof pub, nullptr);
}

// Only the scalar is given, so the public point is computed as d times the generator before the
// import, which wants both.
PKeyPtr sm2PrivateKey(const unsigned char d[32]) {
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr priv(BN_bin2bn(d, 32, nullptr));
    // The scalar must lie above zero and below the group order. Zero would give the point at
    // infinity, which has no 65-byte encoding.
    if (!group || !ctx || !priv || BN_is_zero(priv.get()) ||
        BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return PKeyPtr();
    PointPtr point(EC_POINT_new(group.get()));
    unsigned char pub[65];
    // With the scalar in the third argument and no further point, EC_POINT_mul multiplies the
    // group's generator.
    if (!point ||
        EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                           ctx.get()) != sizeof pub)
        return PKeyPtr();
    return sm2FromParams(pub, sizeof pub, priv.get());
}

bool sm2Z(const unsigned char x[32], const unsigned char y[32], const unsigned char* id,
          size_t idLen, unsigned char z[32]) {
    // The identity's length is hashed as a 16-bit count of bits. 8191 bytes are 65528 bits and
    // still fit; 8192 bytes would be 65536 and wrap to 0.
    if (idLen >= 8192) return false;
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr p(BN_new()), a(BN_new()), b(BN_new());
    if (!group || !p || !a || !b ||
        EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1)
        return false;
    const EC_POINT* g = EC_GROUP_get0_generator(group.get());
    unsigned char gen[65];
    if (EC_POINT_point2oct(group.get(), g, POINT_CONVERSION_UNCOMPRESSED, gen, sizeof gen,
                           nullptr) != sizeof gen)
        return false;
    // The curve coefficients enter the hash as full 32-byte fields, so they are padded on the
    // left; a minimal encoding would change Z whenever a leading byte is zero.
    unsigned char fa[32], fb[32];
    if (BN_bn2binpad(a.get(), fa, 32) != 32 || BN_bn2binpad(b.get(), fb, 32) != 32) return false;
    // High byte first: the default identity has 16 bytes, hence 128 bits, and gives 00 80.
    unsigned bits = static_cast<unsigned>(idLen * 8);
    unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8),
                             static_cast<unsigned char>(bits & 0xff)};
    MdCtxPtr md(EVP_MD_CTX_new());
    unsigned int len = 0;
    // The order of the updates is part of the definition of Z, so they can't be rearranged. gen +
    // 1 skips the 0x04 marker and feeds the generator's x and y as 64 bytes. With an empty
    // identity the update is left out, so id may then be null.
    return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
           EVP_DigestUpdate(md.get(), entl, 2) == 1 &&
           (idLen == 0 || EVP_DigestUpdate(md.get(), id, idLen) == 1) &&
           EVP_DigestUpdate(md.get(), fa, 32) == 1 && EVP_DigestUpdate(md.get(), fb, 32) == 1 &&
           EVP_DigestUpdate(md.get(), gen + 1, 64) == 1 && EVP_DigestUpdate(md.get(), x, 32) == 1 &&
           EVP_DigestUpdate(md.get(), y, 32) == 1 && EVP_DigestFinal_ex(md.get(), z, &len) == 1 &&
           len == 32;
}

bool sm2SignDigest(EVP_PKEY* key, const unsigned char e[32], unsigned char r[32],
                   unsigned char s[32]) {
    // The SM2 signature operation of OpenSSL, given no digest, signs its input
    // as the already pre-processed value e.
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The DER form takes at most 72 bytes: two integers of up to 33 bytes with 2 header bytes
    // apiece, plus 2 for the sequence. derLen goes in as the buffer's capacity and comes back as
    // the length used.
    unsigned char der[80];
    size_t derLen = sizeof der;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der, &derLen, e, 32) != 1)
        return false;
    const unsigned char* p = der;
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
    if (!sig) return false;
    // r and s can be shorter than 32 bytes as numbers, so they are padded on the left to the fixed
    // width the caller expects.
    return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), r, 32) == 32 &&
           BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), s, 32) == 32;
}

// The counterpart of sm2SignDigest: packs r and s into DER, because EVP_PKEY_verify expects that
// form, and checks it against the same pre-processed e. A mismatch and an internal error both give
// false.
bool sm2VerifyDigest(EVP_PKEY* key, const unsigned char e[32], const unsigned char r[32],
                     const unsigned char s[32]) {
    SigPtr sig(ECDSA_SIG_new());
    BnPtr br(BN_bin2bn(r, 32, nullptr));
    BnPtr bs(BN_bin2bn(s, 32, nullptr));
    // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Until then br and bs still own
    // them, so the early return frees them once.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1) return false;
    br.release();  // sig holds both now
    bs.release();
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    // i2d allocates the buffer because der was null. The owner is set up before the length is
    // tested so that the later returns release it.
    OsslPtr<unsigned char> owner(der);
    if (derLen <= 0) return false;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), e, 32) == 1;
}

// Written by hand as tag, length and value. For example, x and y with their top bits set take 35
// bytes apiece, the hash 34 and a 32-byte cipher 34 more; the body is then 138 bytes and the
// result starts with 30 81 8A.
std::string sm2CipherDer(const unsigned char x[32], const unsigned char y[32],
                         const unsigned char hash[32], const std::string& cipher) {
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }
    auto len = [](size_t n) {
        std::string out;
        // Lengths below 128 are a single byte. Longer ones start with 0x80 plus the number of
        // length bytes, then the length high byte first: 200 becomes 81 C8, 300 becomes 82 01 2C.
        if (n < 128) {
            out += static_cast<char>(n);
        } else {
            std::string digits;
            while (n) {
                digits.insert(digits.begin(), static_cast<char>(n & 0xff));
                n >>= 8;
            }
            out += static_cast<char>(0x80 | digits.size());
            out += digits;
        }
        return out;
    };
    auto integer = [&](const unsigned char* v) {
        // DER integers are minimal, so leading zeros are dropped. Stopping at index 31 keeps one
        // byte even for a value of zero.
        size_t i = 0;
        while (i < 31 && v[i] == 0) ++i;
        std::string body(reinterpret_cast<const char*>(v + i), 32 - i);
        // A set top bit would make the integer negative, so a zero byte goes in front: 8F... is
        // stored as 00 8F..., which makes a full 32-byte value 33 bytes long.
        if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
        return std::string(1, '\x02') + len(body.size()) + body;
    };
    auto octets = [&](const std::string& v) { return std::string(1, '\x04') + len(v.size()) + v; };
    std::string body = integer(x) + integer(y) +
                       octets(std::string(reinterpret_cast<const char*>(hash), 32)) +
                       octets(cipher);
    return std::string(1, '\x30') + len(body.size()) + body;
}

// Expects the layout that sm2CipherDer builds. The first decrypt call, with no output buffer, asks
// for the room needed; the second does the work. out is replaced only on success.
bool sm2Decrypt(EVP_PKEY* key, const std::string& der, std::string& out) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, der.size()) != 1)
        return false;
    std::string buf(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&buf[0]), &len, in,
                         der.size()) != 1)
        return false;
    // The first call may report more than the plaintext needs, so the buffer is cut to the length
    // actually written.
    buf.resize(len);
    out.swap(buf);
    return true;
}

// EVP_PKEY_get_bn_param allocates the number when it is handed a null pointer, and the caller must
// free it. n and e are assigned once both have been fetched, so a failure leaves them unchanged.
bool rsaPublicParts(const EVP_PKEY* key, std::string& n, std::string& e) {
    BIGNUM* bn = nullptr;
    BIGNUM* be = nullptr;
    if (keyAlgOf(key) != KeyAlg::Rsa || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn) != 1)
        return false;
    // Owned before the exponent is fetched, so the modulus is released if that second call fails.
    BnPtr on(bn);
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &be) != 1) return false;
    BnPtr oe(be);
    n = bnBytes(bn);
    e = bnBytes(be);
    return true;
}

// An empty or zero modulus or exponent gives null.
PKeyPtr rsaPublicKey(const std::string& n, const std::string& e) {
    BnPtr bn = bnFrom(n), be = bnFrom(e);
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || !bld || BN_is_zero(bn.get()) || BN_is_zero(be.get()) ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        return PKeyPtr();
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return PKeyPtr();
    return fromData("RSA", EVP_PKEY_PUBLIC_KEY, params.get());
}

PKeyPtr rsaPrivateKey(const std::string parts[8]) {
    // Entry i names the number in parts[i], so this table and the order in which callers fill the
    // array must change together.
    static const char* names[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                   OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                   OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // The builder refers to the pushed numbers until the parameter array is made, so they are kept
    // here beyond their loop pass. Growth of the vector moves the owners, not the numbers.
    std::vector<BnPtr> bns;
    if (!bld) return PKeyPtr();
    for (int i = 0; i < 8; ++i) {
        bns.push_back(bnFrom(parts[i]));
        if (!bns.back() || BN_is_zero(bns.back().get()) ||
            OSSL_PARAM_BLD_push_BN(bld.get(), names[i], bns.back().get()) != 1)
            return PKeyPtr();
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return PKeyPtr();
    PKeyPtr key = fromData("RSA", EVP_PKEY_KEYPAIR, params.get());
    if (!key) return key;
    PKeyCtxPtr check(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The import alone doesn't prove that the parts belong together. This check compares the
    // private part with the public one and turns a mismatched set into null.
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return PKeyPtr();
    return key;
}

unsigned rsaBits(const EVP_PKEY* key) {
    return keyAlgOf(key) == KeyAlg::Rsa ? static_cast<unsigned>(EVP_PKEY_get_bits(key)) : 0;
}

// No digest is set on the context, so OpenSSL neither hashes the input nor adds a DigestInfo; it
// pads the bytes as they are. Padding takes at least 11 bytes, so a 2048-bit key accepts up to 256
// - 11 = 245 bytes.
bool rsaSignPkcs1(EVP_PKEY* key, const std::string& in, std::string& sig) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, data, in.size()) != 1)
        return false;
    std::string buf(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(&buf[0]), &len, data,
                      in.size()) != 1)
        return false;
    buf.resize(len);
    sig.swap(buf);
    return true;
}

// in must be the very bytes that were signed, DigestInfo included, since no digest is set here
// either.
bool rsaVerifyPkcs1(EVP_PKEY* key, const std::string& in, const std::string& sig) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                           sig.size(), reinterpret_cast<const unsigned char*>(in.data()),
                           in.size()) == 1;
}

bool rsaDecryptPkcs1(EVP_PKEY* key, const std::string& in, std::string& out) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, data, in.size()) != 1)
        return false;
    // The size asked for first is an upper bound tied to the modulus, such as 256 for a 2048-bit
    // key; a 16-byte plaintext is then cut down to 16 by the resize.
    std::string buf(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&buf[0]), &len, data,
                         in.size()) != 1)
        return false;
    buf.resize(len);
    out.swap(buf);
    return true;
}

// X509_SIG has the same ASN.1 shape as a DigestInfo, an algorithm followed by an octet string, so
// OpenSSL's encoder does the work. The algorithm gets explicit NULL parameters; with SHA-256 this
// gives 19 bytes ahead of the 32-byte digest, 51 in total.
std::string digestInfo(const EVP_MD* md, const std::string& digest) {
    X509SigPtr sig(X509_SIG_new());
    if (!md || !sig) return std::string();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_getm(sig.get(), &alg, &value);
    if (X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) != 1 ||
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(digest.data()),
                              static_cast<int>(digest.size())) != 1)
        return std::string();
    unsigned char* der = nullptr;
    int len = i2d_X509_SIG(sig.get(), &der);
    OsslPtr<unsigned char> owner(der);
    if (len <= 0) return std::string();
    return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

bool isDigestInfo(const std::string& in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(in.size())));
    // The parser moves p past what it consumed. If p isn't at the end of the input, extra bytes
    // follow the structure and the input is refused.
    if (!sig || p != reinterpret_cast<const unsigned char*>(in.data()) + in.size()) return false;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_get0(sig.get(), &alg, &value);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // An algorithm OpenSSL doesn't know as a digest gives null and so false. For SHA-256 the value
    // must have exactly 32 bytes.
    const EVP_MD* md = EVP_get_digestbyobj(oid);
    return md && ASN1_STRING_length(value) == EVP_MD_get_size(md);
}

bool digestOf(const EVP_MD* md, const std::string& in, std::string& out) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || EVP_Digest(in.data(), in.size(), buf, &len, md, nullptr) != 1) return false;
    out.assign(reinterpret_cast<char*>(buf), len);
    return true;
}

namespace {
// Shared by both directions. The key must have 16 bytes and the input whole blocks, because
// padding is off; out is replaced only on success and then has the input's length.
bool sm4Ecb(bool encrypt, const std::string& key, const std::string& in, std::string& out) {
    if (key.size() != 16 || in.size() % 16 != 0) return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // One spare block, because OpenSSL may write up to a block more than it is given in an update.
    std::string buf(in.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(&buf[0]);
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + len, &fin) != 1)
        return false;
    buf.resize(static_cast<size_t>(len + fin));
    out.swap(buf);
    return true;
}
}  // namespace

bool sm4EcbDecrypt(const std::string& key, const std::string& in, std::string& out) {
    return sm4Ecb(false, key, in, out);
}

bool sm4EcbEncrypt(const std::string& key, const std::string& in, std::string& out) {
    return sm4Ecb(true, key, in, out);
}

// A request for zero bytes succeeds without touching out, which may then be null.
bool randomBytes(unsigned char* out, size_t n) {
    return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1;
}

X509Ptr certFromDer(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 stops after one certificate. Bytes left behind it make the whole input invalid
    // instead of being ignored.
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return X509Ptr();
    return cert;
}

// Gives an empty string when the encoding fails, which callers must test before storing the
// result.
std::string certToDer(X509* cert) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    OsslPtr<unsigned char> owner(der);
    if (len <= 0) return std::string();
    return std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
}

}  // namespace softskf
