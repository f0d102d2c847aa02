#include "pkcs11/Key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"

namespace tarvex {
namespace crypto {
namespace pkcs11 {

namespace {

CK_MECHANISM_TYPE SignMechanism(int hashAlg) {
    switch (hashAlg) {
        case CKM_MD2: return CKM_MD2_RSA_PKCS;
        case CKM_MD5: return CKM_MD5_RSA_PKCS;
        case CKM_SHA_1: return CKM_SHA1_RSA_PKCS;
        case CKM_SHA256: return CKM_SHA256_RSA_PKCS;
        case 0: return Key::kSm2Sm3Mechanism;
        default: return CKM_SHA1_RSA_PKCS;
    }
}

CK_BYTE* Bytes(const std::string& s) {
    return reinterpret_cast<CK_BYTE*>(const_cast<char*>(s.data()));
}

// CKR_BUFFER_TOO_SMALL leaves the operation active on the session, and the
// next Init there would fail. Finish it with a buffer of the length the
// module asked for when that is sane, dropping (and wiping) the output; else
// cancel it with a null mechanism to its Init call (PKCS #11 3.0).
constexpr CK_ULONG kMaxFinishLength = 1 << 20;

void EndOperation(CK_ULONG wanted, const std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>& again,
                  const std::function<CK_RV()>& cancel) {
    if (wanted > 0 && wanted <= kMaxFinishLength) {
        std::vector<CK_BYTE> buf(wanted);
        CK_ULONG len = wanted;
        CK_RV rv = again(buf.data(), &len);
        OPENSSL_cleanse(buf.data(), buf.size());
        if (rv != CKR_BUFFER_TOO_SMALL) return;
    }
    cancel();
}

}  // namespace

Key::Key(Pkcs11Dll* dll, Session* session, CK_OBJECT_HANDLE hPublicKey, CK_OBJECT_HANDLE hPrivateKey)
    : m_dll(dll), m_session(session), m_hPublicKey(hPublicKey), m_hPrivateKey(hPrivateKey) {}

CK_FUNCTION_LIST* Key::Functions() const {
    return (m_dll != nullptr && m_session != nullptr) ? m_dll->Functions() : nullptr;
}

CK_SESSION_HANDLE Key::SessionHandle() const {
    return m_session ? m_session->GetHandle() : CK_INVALID_HANDLE;
}

EvpPkeyPtr Key::GetEvpKey() {
    std::vector<std::string> v;
    if (ReadAttributes(m_dll, SessionHandle(), m_hPublicKey, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, v) != CKR_OK)
        return nullptr;
    if (v[0].empty() || v[1].empty()) return nullptr;
    return GetRsaEvpKey(v[0], v[1]);
}

std::string Key::Sign(const std::string& data) {
    std::string result;
    if (Sign(data, result, CKM_SHA_1) != CKR_OK) return std::string();
    return result;
}

std::string Key::SignSha256(const std::string& data) {
    std::string result;
    if (Sign(data, result, CKM_SHA256) != CKR_OK) return std::string();
    return result;
}

EvpPkeyPtr Key::GetEvpKeyFT() {
    // The modulus is read as the token expects, but an SM2 point is never
    // turned into a key here.
    std::vector<std::string> v;
    ReadAttributes(m_dll, SessionHandle(), m_hPublicKey, {CKA_MODULUS}, v);
    return nullptr;
}

EvpPkeyPtr Key::GetRsaEvpKey(const std::string& n, const std::string& e) {
    return RsaPublicKey(n, e);
}

std::string Key::GetPubKeyFromePriv() {
    std::vector<std::string> v;
    if (ReadAttributes(m_dll, SessionHandle(), m_hPrivateKey, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, v) != CKR_OK)
        return std::string();
    EvpPkeyPtr key = GetRsaEvpKey(v[0], v[1]);
    return SpkiDer(key.get());
}

std::string Key::GetPubKeyFromePrivFT() {
    std::vector<std::string> v;
    if (ReadAttributes(m_dll, SessionHandle(), m_hPrivateKey, {CKA_MODULUS}, v) != CKR_OK) return std::string();
    // SM2 tokens keep the uncompressed point 04||x||y (65 bytes) in CKA_MODULUS.
    return v[0].size() == 65 ? std::string("64") : std::string();
}

CK_RV Key::Sign(const std::string& msg, std::string& sign, int hashAlg) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_SignInit == nullptr || f->C_Sign == nullptr) return CKR_FUNCTION_FAILED;

    CK_MECHANISM mech = {SignMechanism(hashAlg), nullptr, 0};
    CK_RV rv = f->C_SignInit(SessionHandle(), &mech, m_hPrivateKey);
    if (rv != CKR_OK) return rv;

    std::vector<CK_BYTE> buf(kSignBufferSize);
    CK_ULONG len = kSignBufferSize;
    rv = f->C_Sign(SessionHandle(), Bytes(msg), msg.size(), buf.data(), &len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        EndOperation(
            len, [&](CK_BYTE_PTR out, CK_ULONG_PTR outLen) { return f->C_Sign(SessionHandle(), Bytes(msg), msg.size(), out, outLen); },
            [&] { return f->C_SignInit(SessionHandle(), nullptr, m_hPrivateKey); });
    }
    if (rv != CKR_OK) return rv;
    sign.assign(reinterpret_cast<const char*>(buf.data()), std::min<CK_ULONG>(len, kSignBufferSize));
    return rv;
}

CK_RV Key::Encrypt(const std::string& plain, std::string& cipher) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_EncryptInit == nullptr || f->C_Encrypt == nullptr) return CKR_FUNCTION_FAILED;

    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_EncryptInit(SessionHandle(), &mech, m_hPublicKey);
    if (rv != CKR_OK) return rv;

    std::vector<CK_BYTE> buf(kEncryptBufferSize);
    CK_ULONG len = kEncryptBufferSize;
    rv = f->C_Encrypt(SessionHandle(), Bytes(plain), plain.size(), buf.data(), &len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        EndOperation(
            len, [&](CK_BYTE_PTR out, CK_ULONG_PTR outLen) { return f->C_Encrypt(SessionHandle(), Bytes(plain), plain.size(), out, outLen); },
            [&] { return f->C_EncryptInit(SessionHandle(), nullptr, m_hPublicKey); });
    }
    if (rv != CKR_OK) return rv;
    cipher.assign(reinterpret_cast<const char*>(buf.data()), std::min<CK_ULONG>(len, kEncryptBufferSize));
    return rv;
}

CK_RV Key::Decrypt(const std::string& cipher, std::string& plain) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_DecryptInit == nullptr || f->C_Decrypt == nullptr) return CKR_FUNCTION_FAILED;

    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = f->C_DecryptInit(SessionHandle(), &mech, m_hPrivateKey);
    if (rv != CKR_OK) return rv;

    std::vector<CK_BYTE> buf(kDecryptBufferSize);
    CK_ULONG len = kDecryptBufferSize;
    rv = f->C_Decrypt(SessionHandle(), Bytes(cipher), cipher.size(), buf.data(), &len);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        EndOperation(
            len, [&](CK_BYTE_PTR out, CK_ULONG_PTR outLen) { return f->C_Decrypt(SessionHandle(), Bytes(cipher), cipher.size(), out, outLen); },
            [&] { return f->C_DecryptInit(SessionHandle(), nullptr, m_hPrivateKey); });
    }
    if (rv != CKR_OK) return rv;
    plain.assign(reinterpret_cast<const char*>(buf.data()), std::min<CK_ULONG>(len, kDecryptBufferSize));
    return rv;
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace tarvex
