#include "cms/CX509.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "sm/sm_oid.h"

namespace Openssl {

namespace {
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct OsslFree {
    void operator()(char* p) const { OPENSSL_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
}  // namespace

// --- CInteger ---

CInteger& CInteger::operator=(CInteger&& o) noexcept
{
    if (this != &o) {
        Destory();
        m_integer = o.Detach();
    }
    return *this;
}

void CInteger::Attach(ASN1_INTEGER* integer, bool bOwn)
{
    if (integer == m_integer)
        return;
    Destory();
    m_integer = bOwn ? integer : (integer ? ASN1_INTEGER_dup(integer) : nullptr);
}

void CInteger::Attach(const ASN1_INTEGER* integer)
{
    Destory();
    m_integer = integer ? ASN1_INTEGER_dup(integer) : nullptr;
}

ASN1_INTEGER* CInteger::Detach() { return std::exchange(m_integer, nullptr); }

void CInteger::Destory() { ASN1_INTEGER_free(std::exchange(m_integer, nullptr)); }

std::string CInteger::toString(bool bHex) const
{
    if (m_integer == nullptr)
        return std::string();
    std::unique_ptr<BIGNUM, BnFree> bn(ASN1_INTEGER_to_BN(m_integer, nullptr));
    if (!bn)
        return std::string();
    std::unique_ptr<char, OsslFree> text(bHex ? BN_bn2hex(bn.get()) : BN_bn2dec(bn.get()));
    return text ? std::string(text.get()) : std::string();
}

// --- CX509Name ---

CX509Name& CX509Name::operator=(CX509Name&& o) noexcept
{
    if (this != &o) {
        Destory();
        m_name = o.Detach();
    }
    return *this;
}

void CX509Name::Attach(X509_NAME* name, bool bOwn)
{
    if (name == m_name)
        return;
    Destory();
    m_name = bOwn ? name : (name ? X509_NAME_dup(name) : nullptr);
}

void CX509Name::Attach(const X509_NAME* name)
{
    Destory();
    m_name = name ? X509_NAME_dup(name) : nullptr;
}

X509_NAME* CX509Name::Detach() { return std::exchange(m_name, nullptr); }

void CX509Name::Destory() { X509_NAME_free(std::exchange(m_name, nullptr)); }

std::map<std::string, std::string> CX509Name::toMap() const
{
    std::map<std::string, std::string> out;
    if (m_name == nullptr)
        return out;
    for (int i = 0; i < X509_NAME_entry_count(m_name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(m_name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        std::string key;
        if (sn != nullptr) {
            key = sn;
        } else {
            // An attribute the library has no name for is keyed by its
            // dotted identifier.
            char buf[128];
            OBJ_obj2txt(buf, sizeof buf, X509_NAME_ENTRY_get_object(entry), 1);
            key = buf;
        }
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        std::unique_ptr<unsigned char, OsslFree> hold(utf8);
        out[key] = len > 0 ? std::string(reinterpret_cast<char*>(utf8), size_t(len)) : std::string();
    }
    return out;
}

// --- CX509 ---

CX509& CX509::operator=(CX509&& o) noexcept
{
    if (this != &o) {
        Destory();
        m_x509 = o.Detach();
    }
    return *this;
}

void CX509::Attach(X509* x509, bool bOwn)
{
    if (x509 == m_x509)
        return;
    Destory();
    if (x509 != nullptr && !bOwn && !X509_up_ref(x509))
        return;
    m_x509 = x509;
}

X509* CX509::Detach() { return std::exchange(m_x509, nullptr); }

void CX509::Destory() { X509_free(std::exchange(m_x509, nullptr)); }

CX509Name CX509::get_subject_name() const
{
    CX509Name name;
    if (m_x509 != nullptr)
        name.Attach(static_cast<const X509_NAME*>(X509_get_subject_name(m_x509)));
    return name;
}

CX509Name CX509::get_issuer_name() const
{
    CX509Name name;
    if (m_x509 != nullptr)
        name.Attach(static_cast<const X509_NAME*>(X509_get_issuer_name(m_x509)));
    return name;
}

CInteger CX509::get_serial_number() const
{
    CInteger serial;
    if (m_x509 != nullptr)
        serial.Attach(X509_get0_serialNumber(m_x509));
    return serial;
}

CEVP_PKEY CX509::get_pubkey() const
{
    return CEVP_PKEY(m_x509 ? X509_get_pubkey(m_x509) : nullptr);
}

std::string CX509::toDER() const
{
    if (m_x509 == nullptr)
        return std::string();
    unsigned char* der = nullptr;
    const int len = i2d_X509(m_x509, &der);
    std::unique_ptr<unsigned char, OsslFree> hold(der);
    return len > 0 ? std::string(reinterpret_cast<char*>(der), size_t(len)) : std::string();
}

bool CX509::isSM2() const
{
    if (m_x509 == nullptr)
        return false;
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(m_x509);
    X509_ALGOR* alg = nullptr;
    if (pub == nullptr || !X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub) ||
        alg == nullptr)
        return false;
    const ASN1_OBJECT* algorithm = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(&algorithm, &ptype, &param, alg);
    if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey || ptype != V_ASN1_OBJECT)
        return false;
    const ASN1_OBJECT* sm2 = SM2_OBJ_nid2obj(NID_INTERNAL_SM2);
    return sm2 != nullptr && OBJ_cmp(static_cast<const ASN1_OBJECT*>(param), sm2) == 0;
}

bool CX509::HashVerify(int hashNid, const std::string& sig, const std::string& tbs) const
{
    return get_pubkey().HashVerify(hashNid, sig, tbs);
}

// --- COpensslCertificate ---

bool COpensslCertificate::FromDER(const std::string& der)
{
    Destory();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    m_x509 = d2i_X509(nullptr, &p, long(der.size()));
    return m_x509 != nullptr;
}

}  // namespace Openssl
