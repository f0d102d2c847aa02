/*
 * Reads certificates and their parts: names, serial number, public key and SM2 marking. The
 * getters return owners that stay valid after the certificate is gone, since each holds a
 * duplicate or a reference of its own. COpensslCertificate loads through x509_parsed, which keeps
 * recently parsed certificates in a list guarded by a mutex, and signature checks are passed to
 * the key from get_pubkey.
 */
#include "cms/CX509.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "codec/OsslPtr.h"
#include "sm/sm_oid.h"

namespace Openssl {

X509* x509_share(const X509* x509) {
    // The const is cast away only to raise the reference count.
    X509* x = const_cast<X509*>(x509);
    return X509_up_ref(x) ? x : nullptr;
}

X509* x509_parsed(const std::string& der) {
    constexpr size_t kKept = 32;
    struct Kept {
        std::mutex lock;
        std::list<std::pair<std::string, X509*>> recent;  // most recent first
    };
    // Never destroyed: the objects outlive every thread that may still use them.
    static Kept* const kept = new Kept;
    {
        std::lock_guard<std::mutex> hold(kept->lock);
        for (auto it = kept->recent.begin(); it != kept->recent.end(); ++it) {
            if (it->first != der) continue;
            kept->recent.splice(kept->recent.begin(), kept->recent, it);
            // The reference is taken while the lock is held; otherwise another thread could evict
            // and free the certificate in between.
            return x509_share(it->second);
        }
    }
    // Parsing runs outside the lock so that lookups by other threads need not wait. Two threads
    // that miss on the same DER at once each add an entry, and the spare one ages out.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    // The object needs two references, one for the caller and one for the list. If the second
    // cannot be taken, the caller still gets the certificate and it is not kept.
    if (x == nullptr || !X509_up_ref(x)) return x;
    std::lock_guard<std::mutex> hold(kept->lock);
    kept->recent.emplace_front(der, x);
    // The 33rd entry pushes out the least recently used one. Only the list's reference is dropped,
    // so callers still holding that certificate are unaffected.
    if (kept->recent.size() > kKept) {
        X509_free(kept->recent.back().second);
        kept->recent.pop_back();
    }
    return x;
}

// --- CInteger ---

std::string CInteger::toString(bool bHex) const {
    if (m_p == nullptr) return std::string();
    OsslPtr<BIGNUM> bn(ASN1_INTEGER_to_BN(m_p, nullptr));
    if (!bn) return std::string();
    // The value 255 gives "FF" in hexadecimal and "255" in decimal.
    OsslPtr<char> text(bHex ? BN_bn2hex(bn.get()) : BN_bn2dec(bn.get()));
    return text ? std::string(text.get()) : std::string();
}

// --- CX509Name ---

std::map<std::string, std::string> CX509Name::toMap() const {
    std::map<std::string, std::string> out;
    if (m_p == nullptr) return out;
    for (int i = 0; i < X509_NAME_entry_count(m_p); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(m_p, i);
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
        OsslPtr<unsigned char> hold(utf8);
        // Entries of the same type share a key, so the last one wins: OU=A followed by OU=B gives
        // B. A value that cannot be converted is stored as an empty string.
        out[key] =
            len > 0 ? std::string(reinterpret_cast<char*>(utf8), size_t(len)) : std::string();
    }
    return out;
}

// --- CX509 ---

CX509Name CX509::get_subject_name() const {
    CX509Name name;
    // The cast selects the Attach overload that duplicates. The plain one would take over a name
    // that the certificate still owns and frees.
    if (m_p != nullptr) name.Attach(static_cast<const X509_NAME*>(X509_get_subject_name(m_p)));
    return name;
}

CX509Name CX509::get_issuer_name() const {
    CX509Name name;
    if (m_p != nullptr) name.Attach(static_cast<const X509_NAME*>(X509_get_issuer_name(m_p)));
    return name;
}

CInteger CX509::get_serial_number() const {
    CInteger serial;
    if (m_p != nullptr) serial.Attach(X509_get0_serialNumber(m_p));
    return serial;
}

CEVP_PKEY CX509::get_pubkey() const { return CEVP_PKEY(m_p ? X509_get_pubkey(m_p) : nullptr); }

std::string CX509::toDER() const {
    if (m_p == nullptr) return std::string();
    unsigned char* der = nullptr;
    const int len = i2d_X509(m_p, &der);
    OsslPtr<unsigned char> hold(der);
    return len > 0 ? std::string(reinterpret_cast<char*>(der), size_t(len)) : std::string();
}

bool CX509::isSM2() const {
    if (m_p == nullptr) return false;
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(m_p);
    X509_ALGOR* alg = nullptr;
    if (pub == nullptr || !X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub) ||
        alg == nullptr)
        return false;
    const ASN1_OBJECT* algorithm = nullptr;
    int ptype = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(&algorithm, &ptype, &param, alg);
    // The parameter may be cast to an object identifier only when its type says so; a key with
    // explicitly written curve parameters stops here with false.
    if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey || ptype != V_ASN1_OBJECT) return false;
    const ASN1_OBJECT* sm2 = SM2_OBJ_nid2obj(SM_OID_SM2);
    return sm2 != nullptr && OBJ_cmp(static_cast<const ASN1_OBJECT*>(param), sm2) == 0;
}

bool CX509::HashVerify(int hashNid, const std::string& sig, const std::string& tbs) const {
    return get_pubkey().HashVerify(hashNid, sig, tbs);
}

bool CX509::DigestVerify(int hashNid, const std::string& sig, const std::string& digest) const {
    return get_pubkey().DigestVerify(hashNid, sig, digest);
}

// --- COpensslCertificate ---

bool COpensslCertificate::FromDER(const std::string& der) {
    Destroy();
    m_p = x509_parsed(der);
    return m_p != nullptr;
}

}  // namespace Openssl
