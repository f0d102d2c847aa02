#include "pkcs11/Key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "pkcs11/ObjectAccess.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

namespace {

CK_MECHANISM_TYPE SignMechanism(int hashAlg) {
    switch (hashAlg) {
        case CKM_MD2: return CKM_MD2_RSA_PKCS;
        case CKM_MD5: return CKM_MD5_RSA_PKCS;
        case CKM_SHA_1: return CKM_SHA1_RSA_PKCS;
        case CKM_SHA256: return CKM_SHA256_RSA_PKCS;
        case CKM_RSA_PKCS: return CKM_RSA_PKCS;  // a DigestInfo made by the caller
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

using PartCall = std::function<CK_RV(CK_BYTE_PTR, CK_ULONG_PTR)>;

void EndOperation(CK_ULONG wanted, const PartCall& again, const std::function<CK_RV()>& cancel) {
    if (wanted > 0 && wanted <= kMaxFinishLength) {
        std::vector<CK_BYTE> buf(wanted);
        CK_ULONG len = wanted;
        CK_RV rv = again(buf.data(), &len);
        OPENSSL_cleanse(buf.data(), buf.size());
        if (rv != CKR_BUFFER_TOO_SMALL) return;
    }
    cancel();
}

// A single-part operation begun by its Init: every way out of the scope
// ends it when the module left it active.
class SinglePart {
public:
    SinglePart(PartCall call, std::function<CK_RV()> cancel)
        : m_call(std::move(call)), m_cancel(std::move(cancel)) {}
    ~SinglePart() {
        if (m_active) EndOperation(m_wanted, m_call, m_cancel);
    }
    SinglePart(const SinglePart&) = delete;
    SinglePart& operator=(const SinglePart&) = delete;

    CK_RV Run(CK_BYTE_PTR out, CK_ULONG_PTR len) {
        CK_RV rv = m_call(out, len);
        m_active = rv == CKR_BUFFER_TOO_SMALL;
        m_wanted = *len;
        return rv;
    }

private:
    PartCall m_call;
    std::function<CK_RV()> m_cancel;
    bool m_active = false;
    CK_ULONG m_wanted = 0;
};

// init(mechanism) and then call into a buffer of size bytes; out receives
// what it wrote. init(nullptr) cancels the operation.
CK_RV RunSinglePart(const std::function<CK_RV(CK_MECHANISM_PTR)>& init, CK_MECHANISM_TYPE type,
                    const PartCall& call, CK_ULONG size, std::string& out) {
    CK_MECHANISM mech = {type, nullptr, 0};
    CK_RV rv = init(&mech);
    if (rv != CKR_OK) return rv;
    SinglePart op(call, [&] { return init(nullptr); });
    std::vector<CK_BYTE> buf(size);
    CK_ULONG len = size;
    rv = op.Run(buf.data(), &len);
    if (rv != CKR_OK) return rv;
    out.assign(reinterpret_cast<const char*>(buf.data()), std::min<CK_ULONG>(len, size));
    return rv;
}

}  // namespace

Key::Key(Pkcs11Dll* dll, Session* session, CK_OBJECT_HANDLE hPublicKey,
         CK_OBJECT_HANDLE hPrivateKey)
    : m_dll(dll), m_session(session), m_hPublicKey(hPublicKey), m_hPrivateKey(hPrivateKey) {}

CK_FUNCTION_LIST* Key::Functions() const {
    return (m_dll != nullptr && m_session != nullptr) ? m_dll->Functions() : nullptr;
}

CK_SESSION_HANDLE Key::SessionHandle() const {
    return m_session ? m_session->GetHandle() : CK_INVALID_HANDLE;
}

EvpPkeyPtr Key::GetEvpKey() {
    std::vector<std::string> v;
    if (ReadAttributes(m_dll, SessionHandle(), m_hPublicKey, {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
                       v) != CKR_OK)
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
    if (ReadAttributes(m_dll, SessionHandle(), m_hPrivateKey, {CKA_MODULUS, CKA_PUBLIC_EXPONENT},
                       v) != CKR_OK)
        return std::string();
    EvpPkeyPtr key = GetRsaEvpKey(v[0], v[1]);
    return SpkiDer(key.get());
}

std::string Key::GetPubKeyFromePrivFT() {
    std::vector<std::string> v;
    if (ReadAttributes(m_dll, SessionHandle(), m_hPrivateKey, {CKA_MODULUS}, v) != CKR_OK)
        return std::string();
    // SM2 tokens keep the uncompressed point 04||x||y (65 bytes) in CKA_MODULUS.
    return v[0].size() == 65 ? std::string("64") : std::string();
}

CK_RV Key::Sign(const std::string& msg, std::string& sign, int hashAlg) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_SignInit == nullptr || f->C_Sign == nullptr)
        return CKR_FUNCTION_FAILED;
    return RunSinglePart(
        [&](CK_MECHANISM_PTR mech) { return f->C_SignInit(SessionHandle(), mech, m_hPrivateKey); },
        SignMechanism(hashAlg),
        [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
            return f->C_Sign(SessionHandle(), Bytes(msg), msg.size(), out, len);
        },
        kSignBufferSize, sign);
}

CK_RV Key::Encrypt(const std::string& plain, std::string& cipher) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_EncryptInit == nullptr || f->C_Encrypt == nullptr)
        return CKR_FUNCTION_FAILED;
    return RunSinglePart(
        [&](CK_MECHANISM_PTR mech) {
            return f->C_EncryptInit(SessionHandle(), mech, m_hPublicKey);
        },
        CKM_RSA_PKCS,
        [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
            return f->C_Encrypt(SessionHandle(), Bytes(plain), plain.size(), out, len);
        },
        kEncryptBufferSize, cipher);
}

CK_RV Key::Decrypt(const std::string& cipher, std::string& plain) {
    CK_FUNCTION_LIST* f = Functions();
    if (f == nullptr || f->C_DecryptInit == nullptr || f->C_Decrypt == nullptr)
        return CKR_FUNCTION_FAILED;
    return RunSinglePart(
        [&](CK_MECHANISM_PTR mech) {
            return f->C_DecryptInit(SessionHandle(), mech, m_hPrivateKey);
        },
        CKM_RSA_PKCS,
        [&](CK_BYTE_PTR out, CK_ULONG_PTR len) {
            return f->C_Decrypt(SessionHandle(), Bytes(cipher), cipher.size(), out, len);
        },
        kDecryptBufferSize, plain);
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
