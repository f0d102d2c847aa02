#include "provider/CCertificate.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <vector>

#include "cms/CX509.h"
#include "cms/DigestSignedData.h"
#include "cms/SignedData.h"
#include "cms/sm2_p7.h"
#include "codec/Base64.h"
#include "codec/CertRequestRecord.h"
#include "codec/OsslPtr.h"
#include "codec/Trace.h"
#include "pkcs11/Cert.h"
#include "pkcs11/Session.h"
#include "provider/Pkcs11SessionLease.h"
#include "provider/ResultCode.h"
#include "provider/SignFlags.h"
#include "provider/SignatureCheck.h"
#include "provider/TokenLogin.h"
#include "skf/CSKFProvider.h"
#include "sm/sm_oid.h"

using tarvex::crypto::pkcs11::Cert;

namespace {

// How the SKF back end is bound: for an RSA or an SM2 signature (Init or
// Init_SM3 with this container's name, which may search elsewhere), to the
// object's own container, or to it with the parsed copy loaded.
enum { kBindRsa, kBindSm2, kBindOwn, kBindExport };

using X509Ptr = OsslPtr<X509>;

X509Ptr parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

int digestOf(unsigned flags) {
    switch (flags & PARA_ALGO_MASK) {
        case PARA_ALGO_MD2: return HASH_MD2;
        case PARA_ALGO_MD4: return HASH_MD4;
        case PARA_ALGO_MD5: return HASH_MD5;
        case PARA_ALGO_SHA1RSA: return HASH_SHA1RSA;
        case PARA_ALGO_SM3: return HASH_SM3;
        case PARA_ALGO_SHA256: return HASH_SHA256;
        default: return HASH_SHA1;
    }
}

int signFormOf(unsigned flags) {
    switch (flags & PARA_TYPE_MASK) {
        case PARA_TYPE_DETACH: return SIG_DETACH;
        case PARA_TYPE_RAW: return SIG_RAW;
        default: return SIG_ATTACH;
    }
}

// A bare SM2 signature (64 bytes, r || s) over msg under the certificate's key.
bool VerifySm2Raw(const std::string& certDer, const std::string& sig, const std::string& msg) {
    X509Ptr x = parse(certDer);
    if (!x || sig.empty() || msg.empty()) return false;
    std::string s = sig, m = msg;
    return SM2Verify(x.get(), reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(s.size()),
                     reinterpret_cast<unsigned char*>(&m[0]), static_cast<int>(m.size())) == 1;
}

// SM2 signed data; msg null means the carried content.
bool VerifySm2SignedData(const std::string& der, const std::string* msg) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7) return false;
    std::string m = msg ? *msg : std::string();
    return SM2P7Verify(p7.get(), msg ? &m[0] : nullptr, static_cast<int>(m.size())) == 1;
}

// A bare RSA signature over msg with the certificate's key and this digest.
bool VerifyWithCertificate(const std::string& certDer, int nid, const std::string& sig,
                           const std::string& msg) {
    Openssl::COpensslCertificate cert;
    return cert.FromDER(certDer) && cert.HashVerify(nid, sig, msg);
}

int verifyFormOf(unsigned long flags) {
    switch (flags & PARA_TYPE_MASK) {
        case PARA_TYPE_DETACH: return SIG_DETACH;
        case PARA_TYPE_ATTACH: return SIG_ATTACH;
        default: return SIG_RAW;
    }
}
}  // namespace

CCertificate::CCertificate(bool bsign) : m_bsign(bsign) {}

CCertificate::~CCertificate() { Uninitialize(); }

void CCertificate::Uninitialize() { m_opensslDer.clear(); }

bool CCertificate::InitializeWith(std::shared_ptr<CSKFProvider> skf, const std::string& container) {
    m_skf = std::move(skf);
    m_skfCon = container;
    return true;
}

bool CCertificate::InitializeWith(std::unique_ptr<Cert> cert,
                                  std::shared_ptr<Pkcs11SessionLease> lease) {
    m_lease = std::move(lease);
    m_p11cert = std::move(cert);
    if (m_p11cert) m_opensslDer = m_p11cert->toDer();
    return true;
}

bool CCertificate::valid() const { return m_p11cert != nullptr || m_skf != nullptr; }

void CCertificate::bindSkf(int how) {
    if (!m_skf) return;
    m_skf->Reconnect();  // after a removal code: the device comes back by itself
    // The provider's certificates share one back end with one container
    // open. Init and Init_SM3 may settle on another container than this
    // object's (the flags ask for the other algorithm); remember where each
    // led, and bind again only when the back end is somewhere else now.
    std::string& target = how == kBindRsa ? m_rsaCon : how == kBindSm2 ? m_sm2Con : m_ownCon;
    const bool bound = m_bskf && !target.empty() && m_skf->CurrentContainer() == target;
    m_bskf = true;
    if (!bound) {
        // Init and Init_SM3 change the container and keep the application
        // open, so a login made on it (setPin, the PIN dialog) holds.
        if (how == kBindSm2) {
            m_skf->Init_SM3("", "", m_skfCon, "");
        } else {
            m_skf->Init("", "", m_skfCon, "");
            // This object's own container, whatever its algorithm: as SM2
            // when the RSA search led elsewhere.
            if (how != kBindRsa && m_skf->CurrentContainer() != m_skfCon) {
                m_skf->Init_SM3("", "", m_skfCon, "");
            }
        }
        target = m_skf->CurrentContainer();
    }
    if (how == kBindExport && m_opensslDer.empty()) {
        std::string der;
        if (m_skf->ExportCert(der, true) == SAR_OK) m_opensslDer = der;
    }
}

bool CCertificate::InitSKF(int digest) {
    // Every digest but SM3 signs on the RSA path, so it is bound as RSA.
    bindSkf(digest == HASH_SM3 ? kBindSm2 : kBindRsa);
    return true;
}

bool CCertificate::InitSKF() {
    bindSkf(kBindExport);
    return true;
}

std::string CCertificate::toDer() {
    if (m_p11cert) return p11Der();
    if (!m_skf) return std::string();
    InitSKF();
    std::string der;
    if (m_skf->ExportCert(der, m_bsign) != SAR_OK) return std::string();
    return der;
}

std::string CCertificate::toString() {
    if (m_p11cert) return Base64::encode64(p11Der());
    if (!m_skf) return std::string();
    InitSKF();
    std::string der;
    if (m_skf->ExportCert(der, true) != SAR_OK) return std::string();
    return Base64::encode64(der);
}

bool CCertificate::isgmcert() {
    X509Ptr x = parse(toDer());
    if (!x) return false;
    const X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
    const ASN1_OBJECT* alg = nullptr;
    const void* param = nullptr;
    int ptype = 0;
    X509_ALGOR* algor = nullptr;
    if (!X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algor, const_cast<X509_PUBKEY*>(pub)) ||
        !algor)
        return false;
    X509_ALGOR_get0(&alg, &ptype, &param, algor);
    if (OBJ_obj2nid(alg) != NID_X9_62_id_ecPublicKey || ptype != V_ASN1_OBJECT) return false;
    const ASN1_OBJECT* curve = static_cast<const ASN1_OBJECT*>(param);
    return OBJ_cmp(curve, SM2_OBJ_nid2obj(NID_INTERNAL_SM2)) == 0;
}

bool CCertificate::GetInfo(certificate_info_t* info, int /*certid*/) {
    if (m_p11cert) return GetInfoEx(info, p11Der());
    if (!m_skf) return false;
    // The record and the certificate text ("PUB") both come from this
    // object's own container, whichever number selected it.
    bindSkf(kBindOwn);
    std::string der;
    if (m_skf->ExportCert(der, true) != SAR_OK) {
        sg_trace("ERROR iret != SAR_OK !!!");
        der.clear();
        m_skf->ExportCert(der, false);
    }
    GetInfoEx(info, der);
    return true;
}

int CCertificate::sign(const std::string& msg, unsigned flags, std::string& sig) {
    if (!valid() || msg.empty()) return kResultFailed;
    int digest = digestOf(flags);
    int form = signFormOf(flags);
    if (m_p11cert) return signPkcs11(msg, flags, digest, form, sig);
    return signSkf(msg, flags, digest, form, sig);
}

int CCertificate::signPkcs11(const std::string& msg, unsigned flags, int digest, int form,
                             std::string& sig) {
    int nid, mechanism;
    switch (digest) {
        case HASH_MD2:
            nid = NID_md2;
            mechanism = CKM_MD2;
            break;
        case HASH_MD5:
            nid = NID_md5;
            mechanism = CKM_MD5;
            break;
        case HASH_SM3:
            nid = NID_INTERNAL_SM3;
            mechanism = 0;
            break;
        case HASH_SHA256:
            nid = NID_sha256;
            mechanism = CKM_SHA256;
            break;
        default:
            nid = NID_sha1;
            mechanism = CKM_SHA_1;
            break;
    }
    CK_RV rv = m_p11cert->Sign(msg, sig, mechanism);
    if (IsPkcs11RemovalCode(rv) && rebindPkcs11()) rv = m_p11cert->Sign(msg, sig, mechanism);
    if (rv != CKR_OK && m_p11cert->GetSession() &&
        TokenLogin::Pkcs11Wants(*m_p11cert->GetSession(), rv)) {
        CK_RV login = TokenLogin::Pkcs11(*m_p11cert->GetSession(), subjectName());
        if (login != CKR_OK) return static_cast<int>(login);
        m_p11cert->ForgetKey();  // the private key shows only after the login
        rv = m_p11cert->Sign(msg, sig, mechanism);
    } else if (rv != CKR_OK && forgetKeyHiddenBeforeLogin()) {
        rv = m_p11cert->Sign(msg, sig, mechanism);
    }
    if (rv != CKR_OK) return kResultFailed;
    return packSigned(msg, flags, form, nid, toDer(), true, sig);
}

int CCertificate::signSkf(const std::string& msg, unsigned flags, int digest, int form,
                          std::string& sig) {
    InitSKF(digest);
    TokenLogin::SkfPresentEmpty(*m_skf);
    // A token that wants its PIN first gets it once, and the call is repeated.
    // Every answer is noted, so a removal seen here reconnects the next command.
    m_loginCode = SAR_OK;
    auto withLogin = [&](auto call) -> ULONG {
        ULONG rc = m_skf->NoteResult(call());
        if (rc != SAR_USER_NOT_LOGGED_IN) return rc;
        ULONG login = m_skf->NoteResult(TokenLogin::Skf(*m_skf, subjectName()));
        if (login != SAR_OK) {
            m_loginCode = login;
            return rc;
        }
        return m_skf->NoteResult(call());
    };
    ULONG rc;
    // Maker calls whose output is not a plain signature over the message:
    // the wrapped "UD65001:" text, and the SM2 hash-handle call, which signs
    // the device's SM3 digest without the signer ID. Their signed data is
    // packed as the maker defines it and not checked.
    bool checked = true;
    int nid;
    if (digest == HASH_SM3) {
        rc = withLogin([&] {
            if (flags & kMakerEx) return m_skf->Signex(sig, msg, false);
            if (flags & kMakerWDC1) {
                checked = false;
                return m_skf->SignWDC1(sig, msg, false, m_bsign);
            }
            if (flags & kMakerTDR) return m_skf->SignTDR(sig, msg, false);
            if (flags & kMakerFT) {
                checked = false;
                return m_skf->SignFT(sig, msg, false);
            }
            return m_skf->Sign(sig, msg, false);
        });
        nid = NID_INTERNAL_SM3;
    } else {
        ULONG algorithm;
        switch (digest) {
            case HASH_SHA1:
                algorithm = SGD_SHA1;
                nid = NID_sha1;
                break;
            case HASH_MD5:
                algorithm = 3;
                nid = NID_md5;
                break;
            case HASH_SHA256:
                algorithm = SGD_SHA256;
                nid = NID_sha256;
                break;
            default:
                algorithm = SGD_SHA256;
                nid = NID_sha256WithRSAEncryption;
                break;
        }
        rc = withLogin([&] {
            if (flags & kMakerWDC1) return m_skf->SignRsaWDC1(sig, msg, true, algorithm, m_bsign);
            if (flags & kMakerTDR) return m_skf->SignRsaTDR(sig, msg, true, algorithm);
            if (flags & kMakerFT) {
                checked = false;
                return m_skf->SignRsaFT(sig, msg, true, algorithm);
            }
            return m_skf->SignRsa(sig, msg, true, algorithm);
        });
    }
    if (m_loginCode != SAR_OK) return static_cast<int>(m_loginCode);
    if (rc != SAR_OK) return kResultFailed;
    if (form == SIG_RAW) return kResultOk;
    // The certificate packed with the signature is the one of the container
    // that signed, which the flags may have chosen over this object's own.
    std::string der;
    if (m_skf->ExportCert(der, m_bsign) != SAR_OK) der.clear();
    return packSigned(msg, flags, form, nid, der, checked, sig);
}

int CCertificate::packSigned(const std::string& msg, unsigned flags, int form, int nid,
                             const std::string& certDer, bool checked, std::string& sig) {
    if (form == SIG_RAW) return kResultOk;
    const bool sm2 = nid == NID_INTERNAL_SM3;
    const std::string content = form == SIG_ATTACH ? msg : std::string();
    const std::string raw = sig;
    sig = sm2 ? MakeSM2P7Signed(content, certDer, raw, nid)
              : MakePKCS7Signed(content, certDer, raw, nid);
    // An empty result (the certificate could not be read) is no signed data.
    if (!checked || sig.empty() || SignedDataVerifies(sig, sm2, form == SIG_DETACH, msg))
        return kResultOk;
    const std::string where =
        m_skf ? "container " + m_skf->CurrentContainer() : "PKCS#11 certificate";
    sg_trace(
        "sign with flags 0x%X refused: the signed data does not verify with the certificate of the "
        "%s "
        "packed with it; %s",
        flags, where.c_str(), LikelyCause(certDer, raw, msg, sm2, nid).c_str());
    sig.clear();
    return kResultFailed;
}

std::string CCertificate::p11Der() {
    // The copy read on binding stands in while the token is out.
    std::string der = m_p11cert->toDer();
    return der.empty() ? m_opensslDer : der;
}

bool CCertificate::rebindPkcs11() {
    if (!m_lease || !m_lease->reopen || m_opensslDer.empty()) return false;
    std::shared_ptr<tarvex::crypto::pkcs11::Session> session;
    if (m_lease->reopen(session) != CKR_OK) return false;
    auto lease = std::make_shared<Pkcs11SessionLease>(session);
    lease->reopen = m_lease->reopen;
    std::vector<std::unique_ptr<Cert>> certs;
    session->GetAllCert(certs);
    for (auto& cert : certs) {
        if (cert->toDer() != m_opensslDer) continue;
        m_p11cert = std::move(cert);  // the old object and its dead session go first
        m_lease = std::move(lease);
        sg_trace("PKCS#11 certificate found again in a new session");
        return true;
    }
    return false;  // gone from the token: the new session closes with `lease`
}

bool CCertificate::verify(const std::string& msg, const std::string& sig, unsigned long flags) {
    int form = verifyFormOf(flags);
    if (isgmcert()) {
        if (form == SIG_RAW) return VerifySm2Raw(toDer(), sig, msg);
        return VerifySm2SignedData(sig, form == SIG_ATTACH ? nullptr : &msg);
    }
    int nid;
    switch (flags & PARA_ALGO_MASK) {
        case PARA_ALGO_MD2: nid = NID_md2; break;
        case PARA_ALGO_MD5: nid = NID_md5; break;
        case PARA_ALGO_SHA256: nid = NID_sha256; break;
        default: nid = NID_sha1; break;
    }
    if (form == SIG_RAW) return VerifyWithCertificate(toDer(), nid, sig, msg);
    return PKCS7Verify(sig, msg) == 1;
}

bool CCertificate::verifyDigest(int digestNid, const std::string& digest, const std::string& sig,
                                unsigned long flags) {
    if (isgmcert()) {
        if (verifyFormOf(flags) == SIG_RAW || digestNid != NID_INTERNAL_SM3) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, static_cast<long>(sig.size())));
        return p7 && SM2P7VerifyDigest(p7.get(), digest) == 1;
    }
    if (verifyFormOf(flags) == SIG_RAW) {
        Openssl::COpensslCertificate cert;
        return cert.FromDER(toDer()) && cert.DigestVerify(digestNid, sig, digest);
    }
    return PKCS7VerifyDigest(sig, digestNid, digest) == 1;
}

int CCertificate::signDigest(int digestNid, const std::string& digest, std::string& out) {
    out.clear();
    DigestSignedData builder;
    if (!builder.Prepare(toDer(), digestNid, digest, std::time(nullptr))) return kResultNotRun;
    // The token signs the signed attributes, a few hundred bytes, with its
    // usual bare signature: SM2 with SM3 and the signer ID, RSA with SHA-256
    // or SHA-1 (the digests the token's signing calls offer).
    unsigned flags;
    if (builder.IsSm2()) flags = PARA_ALGO_SM3 | PARA_TYPE_RAW;
    else if (digestNid == NID_sha256) flags = PARA_ALGO_SHA256 | PARA_TYPE_RAW;
    else if (digestNid == NID_sha1) flags = PARA_ALGO_SHA1 | PARA_TYPE_RAW;
    else return kResultNotRun;
    std::string signature;
    const int rc = sign(builder.ToBeSigned(), flags, signature);
    if (rc != kResultOk) return rc;
    std::string signedData = builder.Finish(signature);
    if (!verifyDigest(digestNid, digest, signedData, PARA_TYPE_DETACH)) {
        sg_trace(
            "signing a digest refused: the signed data does not verify with the certificate (the "
            "token may have signed with another digest or another key)");
        return kResultFailed;
    }
    out = std::move(signedData);
    return kResultOk;
}

bool CCertificate::encrypt(const std::string& msg, int /*flags*/, std::string& out) {
    return m_p11cert && m_p11cert->Encrypt(msg, out) == CKR_OK;
}

bool CCertificate::decrypt(const std::string& cipher, int /*flags*/, std::string& out) {
    if (!m_p11cert) return false;
    CK_RV rv = m_p11cert->Decrypt(cipher, out);
    if (rv != CKR_OK && m_p11cert->GetSession() &&
        TokenLogin::Pkcs11Wants(*m_p11cert->GetSession(), rv)) {
        if (TokenLogin::Pkcs11(*m_p11cert->GetSession(), subjectName()) == CKR_OK) {
            m_p11cert->ForgetKey();
            rv = m_p11cert->Decrypt(cipher, out);
        }
    } else if (rv != CKR_OK && forgetKeyHiddenBeforeLogin()) {
        rv = m_p11cert->Decrypt(cipher, out);
    }
    return rv == CKR_OK;
}

bool CCertificate::forgetKeyHiddenBeforeLogin() {
    if (!m_p11cert->GetSession() || !m_p11cert->GetSession()->LoggedIn()) return false;
    // The key was looked up while the token hid its private objects, and a
    // login made since (another session's setPin or dialog) shows them.
    m_p11cert->ForgetKey();
    return true;
}

std::string CCertificate::subjectName() {
    certificate_info_t info;
    GetInfoEx(&info, toDer());
    return info.CN;
}

long CCertificate::login(const char* pin, long& triesLeft) {
    triesLeft = -1;
    if (m_p11cert) {
        if (!m_p11cert->GetSession()) return kResultNotRun;
        CK_RV rv = m_p11cert->GetSession()->Login(pin, std::char_traits<char>::length(pin));
        if (rv == CKR_OK) m_p11cert->ForgetKey();
        return static_cast<long>(rv);
    }
    if (!m_skf) return kResultNotRun;
    InitSKF();
    ULONG retry = 0;
    ULONG rv = m_skf->VerifyPin(USER_TYPE, pin, retry);
    if (rv == SAR_PIN_INCORRECT || rv == SAR_PIN_LOCKED) triesLeft = static_cast<long>(retry);
    return static_cast<long>(rv);
}

long CCertificate::loginAskingPerson(long& triesLeft) {
    triesLeft = -1;
    long rv;
    if (m_p11cert) {
        if (!m_p11cert->GetSession()) return kResultNotRun;
        rv = static_cast<long>(TokenLogin::Pkcs11(*m_p11cert->GetSession(), subjectName()));
        if (rv == static_cast<long>(CKR_OK)) m_p11cert->ForgetKey();
        return rv;
    }
    if (!m_skf) return kResultNotRun;
    InitSKF();
    rv = static_cast<long>(m_skf->NoteResult(TokenLogin::Skf(*m_skf, subjectName())));
    if (rv == static_cast<long>(SAR_PIN_INCORRECT) || rv == static_cast<long>(SAR_PIN_LOCKED))
        triesLeft = pinTriesLeft();
    return rv;
}

long CCertificate::pinTriesLeft() {
    if (m_p11cert) {
        CK_FLAGS flags = 0;
        if (!m_p11cert->GetSession() || m_p11cert->GetSession()->TokenFlags(flags) != CKR_OK)
            return -1;
        if (flags & CKF_USER_PIN_LOCKED) return 0;
        return flags & CKF_USER_PIN_FINAL_TRY ? 1 : -1;
    }
    if (!m_skf) return -1;
    InitSKF();
    ULONG left = 0;
    return m_skf->UserPinTries(left) == SAR_OK ? static_cast<long>(left) : -1;
}

long CCertificate::pinIncorrectCode() const {
    return m_p11cert ? static_cast<long>(CKR_PIN_INCORRECT) : static_cast<long>(SAR_PIN_INCORRECT);
}
