/*
 * Finds objects on a token, reads their attributes and turns raw RSA numbers into OpenSSL keys and
 * DER. The pieces chain: a handle given to the search callback can go to ReadAttributes, the
 * modulus and exponent it returns feed RsaPublicKey, and SpkiDer encodes the key into bytes that
 * can be compared. Nothing is stored here between calls, but a search occupies the caller's
 * session from C_FindObjectsInit to C_FindObjectsFinal.
 */
#include "pkcs11/ObjectAccess.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "codec/OsslPtr.h"
#include "pkcs11/Pkcs11Dll.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

CK_RV FindTokenObjects(Pkcs11Dll* dll, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                       const std::function<bool(CK_OBJECT_HANDLE)>& visit) {
    CK_FUNCTION_LIST* f = dll ? dll->Functions() : nullptr;
    if (f == nullptr || f->C_FindObjectsInit == nullptr || f->C_FindObjects == nullptr ||
        f->C_FindObjectsFinal == nullptr)
        return CKR_FUNCTION_FAILED;

    // CKA_TOKEN set to true keeps session objects, which vanish with their session, out of the
    // results.
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &onToken, sizeof(onToken)},
    };
    CK_RV rv = f->C_FindObjectsInit(session, tmpl, 2);
    if (rv != CKR_OK) return rv;

    for (;;) {
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG found = 0;
        if (f->C_FindObjects(session, &handle, 1, &found) != CKR_OK || found == 0) break;
        // The callback runs while the search is still active. It may read attributes, but must not
        // start another search on this session, since PKCS#11 allows one at a time. Leaving by
        // break, not return, makes sure the search is closed.
        if (visit(handle)) break;
    }
    return f->C_FindObjectsFinal(session);
}

CK_RV ReadAttributes(Pkcs11Dll* dll, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types,
                     std::vector<std::string>& values) {
    CK_FUNCTION_LIST* f = dll ? dll->Functions() : nullptr;
    if (f == nullptr || f->C_GetAttributeValue == nullptr) return CKR_FUNCTION_FAILED;

    std::vector<CK_ATTRIBUTE> tmpl(types.size());
    // A null pValue makes the module report only the length of each attribute.
    for (size_t i = 0; i < types.size(); ++i) tmpl[i] = {types[i], nullptr, 0};
    CK_RV rv = f->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) return rv;

    // Sized once and never grown, so the pointers that the template takes into these strings stay
    // valid through the second call.
    std::vector<std::string> buffers(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        // A length the module cannot tell is no length to allocate.
        if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
        // A 2048-bit modulus reported as 256 bytes gets a 256-byte string. An empty attribute
        // keeps a null pointer and length 0.
        buffers[i].assign(tmpl[i].ulValueLen, '\0');
        tmpl[i].pValue = buffers[i].empty() ? nullptr : &buffers[i][0];
    }
    rv = f->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) return rv;

    // The second pass may report less than the first: 256 bytes announced and 255 delivered leaves
    // a string of 255, without a padding zero at the end.
    for (size_t i = 0; i < types.size(); ++i)
        if (tmpl[i].ulValueLen < buffers[i].size()) buffers[i].resize(tmpl[i].ulValueLen);
    values = std::move(buffers);
    return CKR_OK;
}

EvpPkeyPtr RsaPublicKey(const std::string& n, const std::string& e) {
    if (n.empty() || e.empty()) return nullptr;
    // The bytes are read as an unsigned number, so leading zeros do not matter: 00 01 00 01 and 01
    // 00 01 both give 65537.
    OsslPtr<BIGNUM> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                                 static_cast<int>(n.size()), nullptr));
    OsslPtr<BIGNUM> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                                 static_cast<int>(e.size()), nullptr));
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || !bld) return nullptr;
    // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param runs, so bn and be
    // must live at least that long.
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
        return nullptr;
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
    return EvpPkeyPtr(key);
}

std::string SpkiDer(const EVP_PKEY* key) {
    if (key == nullptr) return std::string();
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    // i2d_PUBKEY allocates the buffer because der starts as null. It is owned from here on, so
    // both returns below release it, the second after the bytes are copied.
    OsslPtr<unsigned char> hold(der);
    if (len <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
