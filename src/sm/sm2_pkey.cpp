// The one place where SM2 keys meet the crypto library's generic EVP_PKEY
// operations. OpenSSL 3 keeps per-key method tables only through its legacy
// ENGINE and EVP_PKEY_METHOD interfaces (deprecated, still present); when
// they go, this file is what gets replaced (by a provider).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <string.h>

#include "codec/OsslPtr.h"
#include "sm/sm2.h"
#include "sm/sm2_key.h"
#include "sm/sm3.h"

namespace {

// Data of one operation context: the signer identity (null: the default
// "1234567812345678") and the hash. There is no control operation, so every
// operation uses these defaults.
struct EC_SM2_PKEY_CTX {
    const char* id;
    const EVP_MD* md;
};

// Key types the engine answers for: the EC type and the library's SM2 type,
// which EVP_PKEY_assign gives a key on the library's SM2 curve.
const int kKeyTypes[] = {EVP_PKEY_EC, EVP_PKEY_SM2};

EC_KEY* ctx_key(EVP_PKEY_CTX* ctx) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    return pkey ? const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pkey)) : nullptr;
}

const EC_SM2_PKEY_CTX* ctx_data(EVP_PKEY_CTX* ctx) {
    return static_cast<const EC_SM2_PKEY_CTX*>(EVP_PKEY_CTX_get_data(ctx));
}

int pkey_sm2_init(EVP_PKEY_CTX* ctx) {
    if (EVP_PKEY_CTX_get_data(ctx) != nullptr) return 1;
    auto* data = static_cast<EC_SM2_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EC_SM2_PKEY_CTX)));
    if (data == nullptr) return 0;
    data->id = pkey_sm2_get_default_id();
    data->md = pkey_sm2_get_default_md();
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void pkey_sm2_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(EVP_PKEY_CTX_get_data(ctx));
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

// Preparation checks.
int has_private(EVP_PKEY_CTX* ctx) {
    EC_KEY* key = ctx_key(ctx);
    return key != nullptr && EC_KEY_get0_private_key(key) != nullptr ? 1 : 0;
}
int has_valid_public(EVP_PKEY_CTX* ctx) {
    EC_KEY* key = ctx_key(ctx);
    return key != nullptr && EC_SM2_check_key(key) == 1 ? 1 : 0;
}

// tbs is the message; the signature is r || s, 32 bytes each.
int pkey_sm2_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                  size_t tbslen) {
    const EC_SM2_PKEY_CTX* data = ctx_data(ctx);
    EC_KEY* key = ctx_key(ctx);
    if (data == nullptr || key == nullptr || siglen == nullptr) return 0;
    if (sig == nullptr) {
        *siglen = SM2_RAW_SIG_LEN;
        return 1;
    }
    const bool room = *siglen >= SM2_RAW_SIG_LEN;
    *siglen = SM2_RAW_SIG_LEN;
    if (!room) return 0;
    sm::SigPtr s(EC_SM2_SIG_new());
    if (!s) return 0;
    const int ret = EC_SM2_sign(key, data->id, tbs, tbslen, s.get(), data->md);
    if (ret <= 0) return ret;
    Md_bn2bin(s->r, sig, 32);
    Md_bn2bin(s->s, sig + 32, 32);
    return 1;
}

int pkey_sm2_verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                    const unsigned char* tbs, size_t tbslen) {
    const EC_SM2_PKEY_CTX* data = ctx_data(ctx);
    EC_KEY* key = ctx_key(ctx);
    if (data == nullptr || key == nullptr || sig == nullptr || siglen < SM2_RAW_SIG_LEN) return 0;
    sm::SigPtr s(EC_SM2_SIG_new());
    if (!s || !BN_bin2bn(sig, 32, s->r) || !BN_bin2bn(sig + 32, 32, s->s)) return 0;
    return EC_SM2_verify(key, data->id, tbs, tbslen, s.get(), data->md) == 1 ? 1 : 0;
}

// Encryption and decryption report a failure of the algorithm as success
// with an output length of 0; a buffer too small for the result is refused.
int pkey_sm2_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen) {
    const EC_SM2_PKEY_CTX* data = ctx_data(ctx);
    EC_KEY* key = ctx_key(ctx);
    if (data == nullptr || key == nullptr || outlen == nullptr) return 0;
    const int need = EC_SM2_encrypt(key, in, inlen, nullptr, data->md);
    if (out != nullptr && need > 0 && *outlen < size_t(need)) {
        *outlen = 0;
        return 0;
    }
    const int ret = out ? EC_SM2_encrypt(key, in, inlen, out, data->md) : need;
    *outlen = ret > 0 ? size_t(ret) : 0;
    return 1;
}

int pkey_sm2_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
                     size_t inlen) {
    const EC_SM2_PKEY_CTX* data = ctx_data(ctx);
    EC_KEY* key = ctx_key(ctx);
    if (data == nullptr || key == nullptr || outlen == nullptr) return 0;
    const int need = EC_SM2_decrypt(key, in, inlen, nullptr, data->md);
    if (out != nullptr && need > 0 && *outlen < size_t(need)) {
        *outlen = 0;
        return 0;
    }
    const int ret = out ? EC_SM2_decrypt(key, in, inlen, out, data->md) : need;
    *outlen = ret > 0 ? size_t(ret) : 0;
    return 1;
}

// The engine holds one method table per key type it answers for. The
// library frees the tables it was handed when the engine goes (with the last
// key or context); the destroy function then frees only the holder.
struct EngineTables {
    EVP_PKEY_METHOD* meth[sizeof kKeyTypes / sizeof kKeyTypes[0]];
};

int tables_index() {
    static const int index = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

EngineTables* tables(ENGINE* e) {
    return static_cast<EngineTables*>(ENGINE_get_ex_data(e, tables_index()));
}

void free_tables(EngineTables* t, bool with_methods) {
    if (t == nullptr) return;
    if (with_methods)
        for (EVP_PKEY_METHOD* m : t->meth) EVP_PKEY_meth_free(m);
    OPENSSL_free(t);
}

int engine_ok(ENGINE*) { return 1; }

int engine_destroy(ENGINE* e) {
    free_tables(tables(e), false);
    ENGINE_set_ex_data(e, tables_index(), nullptr);
    return 1;
}

int engine_pkey_meths(ENGINE* e, EVP_PKEY_METHOD** pmeth, const int** nids, int nid) {
    if (pmeth == nullptr) {
        *nids = kKeyTypes;
        return int(sizeof kKeyTypes / sizeof kKeyTypes[0]);
    }
    *pmeth = nullptr;
    EngineTables* t = tables(e);
    for (size_t i = 0; t != nullptr && i < sizeof kKeyTypes / sizeof kKeyTypes[0]; ++i)
        if (kKeyTypes[i] == nid) *pmeth = t->meth[i];
    return *pmeth != nullptr ? 1 : 0;
}

}  // namespace

extern "C" {

const char* pkey_sm2_get_default_id(void) { return nullptr; }

const EVP_MD* pkey_sm2_get_default_md(void) { return sm::EVP_sm3(); }

EVP_PKEY_METHOD* sm2_pmeth_new(void) {
    // Number 958 in the system's own table is SM2; the library wants its
    // own key type here.
    EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(EVP_PKEY_SM2, 0);
    if (m == nullptr) return nullptr;
    EVP_PKEY_meth_set_init(m, pkey_sm2_init);
    EVP_PKEY_meth_set_cleanup(m, pkey_sm2_cleanup);
    EVP_PKEY_meth_set_sign(m, has_private, pkey_sm2_sign);
    EVP_PKEY_meth_set_verify(m, has_valid_public, pkey_sm2_verify);
    EVP_PKEY_meth_set_encrypt(m, has_valid_public, pkey_sm2_encrypt);
    EVP_PKEY_meth_set_decrypt(m, has_private, pkey_sm2_decrypt);
    return m;
}

const EVP_PKEY_ASN1_METHOD* sm2_pameth_new(void) {
    // SM2 keys carry the library's SM2 curve, so the library's EC encoding
    // writes them as id-ecPublicKey with 1.2.156.10197.1.301.
    return EVP_PKEY_asn1_find(nullptr, EVP_PKEY_SM2);
}

int bind_sm2(ENGINE* e) {
    if (e == nullptr || tables_index() < 0) return 0;
    if (!ENGINE_set_id(e, "sm2") || !ENGINE_set_name(e, "sm2 support") ||
        !ENGINE_set_init_function(e, engine_ok) || !ENGINE_set_finish_function(e, engine_ok))
        return 0;
    auto* t = static_cast<EngineTables*>(OPENSSL_zalloc(sizeof(EngineTables)));
    bool ok = t != nullptr;
    for (size_t i = 0; ok && i < sizeof t->meth / sizeof t->meth[0]; ++i)
        ok = (t->meth[i] = sm2_pmeth_new()) != nullptr;
    if (!ok || !ENGINE_set_ex_data(e, tables_index(), t)) {
        free_tables(t, true);
        return 0;
    }
    // From here on the library owns the tables and frees them with e.
    if (!ENGINE_set_destroy_function(e, engine_destroy) ||
        !ENGINE_set_pkey_meths(e, engine_pkey_meths)) {
        ENGINE_set_ex_data(e, tables_index(), nullptr);
        free_tables(t, true);
        return 0;
    }
    return 1;
}

ENGINE* engine_sm2(void) {
    OsslPtr<ENGINE> e(ENGINE_new());
    if (e && !bind_sm2(e.get())) return nullptr;
    return e.release();
}

EVP_PKEY* EVP_PKEY_SM2_init(EC_KEY* key) {
    sm::PkeyPtr pkey(EVP_PKEY_new());
    if (!pkey) return nullptr;
    const bool typed = key != nullptr ? EVP_PKEY_assign_EC_KEY(pkey.get(), key) == 1
                                      : EVP_PKEY_set_type(pkey.get(), EVP_PKEY_EC) == 1;
    if (!typed) return nullptr;
    // The key holds the engine from here; our own reference goes.
    OsslPtr<ENGINE> e(engine_sm2());
    if (!e || EVP_PKEY_set1_engine(pkey.get(), e.get()) != 1) {
        // Hand the key back to the caller untouched.
        if (key != nullptr) EVP_PKEY_assign(pkey.get(), EVP_PKEY_EC, nullptr);
        return nullptr;
    }
    return pkey.release();
}

}  // extern "C"

void OsslDeleter<ENGINE>::operator()(ENGINE* p) const { ENGINE_free(p); }
