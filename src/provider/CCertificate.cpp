/*
 * Signs, verifies, encrypts and decrypts with one certificate on a token and answers with
 * ProviderResult values. An object needs InitializeWith before it can work. Signing and decryption
 * go through withLogin, which leaves the result of a login in m_login; the callers read that
 * member before the token's own result. sign turns the flags word into a token request and hands
 * signed data to packSigned. signDigest builds its input with DigestSignedData, signs it through
 * sign or signPrepared depending on the key, and releases the result only after verifyDigest
 * accepts it.
 */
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
#include "codec/SecretText.h"
#include "codec/Trace.h"
#include "provider/FamilyRules.h"
#include "provider/SignFlags.h"
#include "provider/SignatureCheck.h"
#include "provider/TokenLogin.h"
#include "sm/sm_oid.h"

namespace {

using X509Ptr = OsslPtr<X509>;

X509Ptr parse(const std::string& der) { return X509Ptr(Openssl::x509_parsed(der)); }

// Whether the DER certificate holds an SM2 public key.
bool IsSm2(const std::string& der) {
    // A certificate that cannot be parsed, such as the empty string toDer returns on failure,
    // counts as not SM2, so verification then continues on the general path.
    X509Ptr x = parse(der);
    return x && Openssl::CX509(x.get(), false).isSM2();
}

// An algorithm the switch does not list is signed with SHA-1.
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

// The maker's signing call the flags choose, tested in this order (the
// first set bit decides); kMakerEx has a meaning on the SM2 path only.
MakerCall makerOf(unsigned flags, bool sm2) {
    if (sm2 && (flags & kMakerEx)) return MakerCall::Ex;
    if (flags & kMakerWDC1) return MakerCall::WDC1;
    if (flags & kMakerTDR) return MakerCall::TDR;
    if (flags & kMakerFT) return MakerCall::FT;
    return MakerCall::Standard;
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
    // Empty texts are turned away before &s[0] and &m[0] are passed on with their lengths.
    if (!x || sig.empty() || msg.empty()) return false;
    // SM2Verify takes non-const pointers, so it works on copies and the caller's strings stay
    // untouched.
    std::string s = sig, m = msg;
    return SM2Verify(x.get(), reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(s.size()),
                     reinterpret_cast<unsigned char*>(&m[0]), static_cast<int>(m.size())) == 1;
}

// SM2 signed data; msg null means the carried content.
bool VerifySm2SignedData(const std::string& der, const std::string* msg) {
    // d2i_SM2_P7 moves the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7) return false;
    std::string m = msg ? *msg : std::string();
    // Null and empty differ here: a null msg selects the carried content, while an empty msg still
    // passes a non-null pointer with length 0. Only a return of exactly 1 counts as verified.
    return SM2P7Verify(p7.get(), msg ? &m[0] : nullptr, static_cast<int>(m.size())) == 1;
}

// A bare RSA signature over msg with the certificate's key and this digest.
bool VerifyWithCertificate(const std::string& certDer, int nid, const std::string& sig,
                           const std::string& msg) {
    Openssl::COpensslCertificate cert;
    return cert.FromDER(certDer) && cert.HashVerify(nid, sig, msg);
}

// An unlisted type means raw here but attached in signFormOf, so the two functions cannot replace
// each other.
int verifyFormOf(unsigned long flags) {
    switch (flags & PARA_TYPE_MASK) {
        case PARA_TYPE_DETACH: return SIG_DETACH;
        case PARA_TYPE_ATTACH: return SIG_ATTACH;
        default: return SIG_RAW;
    }
}
}  // namespace

// The settings are dereferenced at each key use and must not be null. `bsign` picks which of the
// token object's two certificates toDer reads, and is passed on as the key choice when signing.
CCertificate::CCertificate(bool bsign, std::shared_ptr<const TokenSettings> settings)
    : m_settings(std::move(settings)), m_bsign(bsign) {}

CCertificate::~CCertificate() = default;

// The return value is true even for a null backend; valid() tells whether the object is really
// bound.
bool CCertificate::InitializeWith(std::shared_ptr<TokenBackend> backend, TokenObjectRef object) {
    m_backend = std::move(backend);
    m_object = std::move(object);
    return true;
}

bool CCertificate::valid() const { return m_backend != nullptr; }

// Nothing is cached: each call reads the token again, so a method that needs the certificate
// several times should keep the string. Empty means unbound or unreadable.
std::string CCertificate::toDer() {
    std::string der;
    if (!m_backend || !m_backend->ReadCertificate(m_object, m_bsign, der).ok())
        return std::string();
    return der;
}

// Asks for the signing certificate whatever m_bsign says, so its text can belong to another
// certificate than the one toDer returns.
std::string CCertificate::toString() {
    std::string der;
    if (!m_backend || !m_backend->ReadCertificate(m_object, true, der).ok()) return std::string();
    return Base64::encode64(der);
}

bool CCertificate::isgmcert() { return IsSm2(toDer()); }

bool CCertificate::GetInfo(certificate_info_t* info, int /*certid*/) {
    if (!m_backend) return false;
    // The record and the certificate text ("PUB") both come from this
    // object's own certificate, whichever number selected it; the
    // encryption certificate stands in when there is no signing one.
    std::string der;
    if (!m_backend->ReadCertificate(m_object, true, der).ok()) {
        sg_trace("ERROR iret != SAR_OK !!!");
        // Drops whatever the failed read may have left, so that it cannot be parsed as the
        // certificate.
        der.clear();
        m_backend->ReadCertificate(m_object, false, der);
    }
    // If neither read yields a certificate that parses, GetInfoEx leaves `info` as it was and the
    // result is still true; true only says that a back end was bound.
    GetInfoEx(info, der);
    return true;
}

// The name is passed as a function, so the certificate is read for it only if the name is asked
// for. Callers test m_login first; otherwise a refused login would be reported as a failure of the
// key operation.
template <typename Call>
TokenResult CCertificate::withLogin(Call call) {
    return TokenLogin::WithLogin(
        *m_settings, *m_backend, [this] { return subjectName(); }, m_login, call);
}

// An unbound object has no family to report and answers with 0.
ProviderResult CCertificate::result(Outcome outcome, TokenResult token) const {
    return ProviderResult::Of(outcome, m_backend ? m_backend->Type() : 0, token);
}

ProviderResult CCertificate::sign(const std::string& msg, unsigned flags, std::string& sig) {
    if (!valid() || msg.empty()) return result(Outcome::Failed);
    TokenSignRequest request;
    request.object = m_object;
    request.message = msg;
    request.digest = digestOf(flags);
    // SM3 as the digest stands for the SM2 path here, without reading the certificate. With any
    // other digest kMakerEx is ignored and the remaining maker bits decide.
    request.maker = makerOf(flags, request.digest == HASH_SM3);
    request.signingKey = m_bsign;
    TokenLogin::PresentEmptyIfSet(*m_settings, *m_backend);
    // A token that wants its PIN first gets it once, and the call is repeated.
    TokenSignature out;
    const TokenResult rv = withLogin([&] { return m_backend->Sign(request, out); });
    if (!m_login.ok()) return result(Outcome::LoginFailed, m_login);
    if (!rv.ok()) return result(Outcome::TokenFailed, rv);
    // Must be set before packSigned, which takes the bare signature from `sig` and replaces it
    // with the signed data.
    sig = out.signature;
    const int form = signFormOf(flags);
    if (form == SIG_RAW) return result(Outcome::Done);
    // The certificate packed with the signature is the one of the key that
    // signed, which the flags may have chosen over this object's own.
    const std::string where =
        out.container.empty() ? "PKCS#11 certificate" : "container " + out.container;
    return packSigned(msg, flags, form,
                      FamilyRulesOf(m_backend->Type()).packDigestNid(request.digest),
                      out.certificate, out.plain, where, sig);
}

ProviderResult CCertificate::packSigned(const std::string& msg, unsigned flags, int form, int nid,
                                        const std::string& certDer, bool checked,
                                        const std::string& where, std::string& sig) {
    if (form == SIG_RAW) return result(Outcome::Done);
    // The digest number, not the certificate, decides between the SM2 and the PKCS #7 form.
    const bool sm2 = nid == SM_OID_SM3;
    // Detached signed data carries no content; the check below still uses the full `msg`.
    const std::string content = form == SIG_ATTACH ? msg : std::string();
    // The bare signature is kept because `sig` is overwritten next, while both the check and the
    // log line need the original.
    const std::string raw = sig;
    sig = sm2 ? MakeSM2P7Signed(content, certDer, raw, nid)
              : MakePKCS7Signed(content, certDer, raw, nid);
    // An empty result (the certificate could not be read) is no signed data.
    if (!checked || sig.empty() || SignatureMatches(certDer, raw, msg, sm2, nid))
        return result(Outcome::Done);
    sg_trace(
        "sign with flags 0x%X refused: the signed data does not verify with the certificate of the "
        "%s "
        "packed with it; %s",
        flags, where.c_str(), LikelyCause(certDer, raw, msg, sm2, nid).c_str());
    // Cleared so that a caller who overlooks the outcome does not hand out signed data that failed
    // the check.
    sig.clear();
    return result(Outcome::Failed);
}

bool CCertificate::verify(const std::string& msg, const std::string& sig, unsigned long flags) {
    int form = verifyFormOf(flags);
    const std::string certDer = toDer();  // read from the token once per check
    // For an SM2 certificate the algorithm bits play no part; only the form is taken from the
    // flags.
    if (IsSm2(certDer)) {
        if (form == SIG_RAW) return VerifySm2Raw(certDer, sig, msg);
        return VerifySm2SignedData(sig, form == SIG_ATTACH ? nullptr : &msg);
    }
    // Only the bare form uses this number: PKCS7Verify is given just the signed data and the
    // message.
    int nid;
    switch (flags & PARA_ALGO_MASK) {
        case PARA_ALGO_MD2: nid = NID_md2; break;
        case PARA_ALGO_MD5: nid = NID_md5; break;
        case PARA_ALGO_SHA256: nid = NID_sha256; break;
        default: nid = NID_sha1; break;
    }
    if (form == SIG_RAW) return VerifyWithCertificate(certDer, nid, sig, msg);
    return PKCS7Verify(sig, msg) == 1;
}

bool CCertificate::verifyDigest(int digestNid, const std::string& digest, const std::string& sig,
                                unsigned long flags) {
    const std::string certDer = toDer();  // read from the token once per check
    if (IsSm2(certDer)) {
        // A bare SM2 signature covers a hash that includes the signer ID, so it cannot be checked
        // from a plain message digest; the signed data can, through its attributes.
        if (verifyFormOf(flags) == SIG_RAW || digestNid != SM_OID_SM3) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, static_cast<long>(sig.size())));
        return p7 && SM2P7VerifyDigest(p7.get(), digest) == 1;
    }
    if (verifyFormOf(flags) == SIG_RAW) {
        Openssl::COpensslCertificate cert;
        return cert.FromDER(certDer) && cert.DigestVerify(digestNid, sig, digest);
    }
    return PKCS7VerifyDigest(sig, digestNid, digest) == 1;
}

// Uses the back end without testing it, so the caller must have checked valid(), as signDigest
// does.
ProviderResult CCertificate::signPrepared(const std::string& input, std::string& sig) {
    TokenLogin::PresentEmptyIfSet(*m_settings, *m_backend);
    TokenSignature out;
    const TokenResult rv = withLogin([&] { return m_backend->SignPrepared(m_object, input, out); });
    if (!m_login.ok()) return result(Outcome::LoginFailed, m_login);
    // Tested before the general failure below, so that input the token cannot sign is told apart
    // from a token error.
    if (rv.status == TokenStatus::NotSupported || rv.status == TokenStatus::BadInput)
        return result(Outcome::NotOffered, rv);
    if (!rv.ok()) return result(Outcome::TokenFailed, rv);
    sig = std::move(out.signature);
    return result(Outcome::Done);
}

ProviderResult CCertificate::signDigest(int digestNid, const std::string& digest, bool raw,
                                        std::string& out) {
    // Emptied first, so each early return leaves no old signature behind.
    out.clear();
    if (!valid()) return result(Outcome::NotRun);
    const std::string certDer = toDer();
    X509Ptr cert = parse(certDer);
    if (!cert) return result(Outcome::NotRun);
    if (Openssl::CX509(cert.get(), false).isSM2()) {
        // An SM2 signature covers SM3(Z || message), never a digest made
        // without the signer ID: there is no bare form, and the signed data
        // is signed with the token's usual SM2 call over its attributes.
        DigestSignedData builder;
        // Prepare must succeed before ToBeSigned and Finish are used, and the same builder must
        // serve all three.
        if (raw || !builder.Prepare(certDer, digestNid, digest, std::time(nullptr)))
            return result(Outcome::NotOffered);
        std::string signature;
        // The raw form makes sign return the bare signature without packing it; Finish then puts
        // it into the signed data.
        const ProviderResult rc =
            sign(builder.ToBeSigned(), PARA_ALGO_SM3 | PARA_TYPE_RAW, signature);
        if (!rc.done()) return rc;
        return checkedDigestSignature(digestNid, digest, builder.Finish(signature), false, out);
    }
    // Other keys, for example a non-SM2 elliptic curve key, end here, since the DigestInfo route
    // below is for RSA alone.
    if (X509_get0_pubkey(cert.get()) == nullptr ||
        EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())) != EVP_PKEY_RSA)
        return result(Outcome::NotOffered);
    // RSA: the service hashes, the token pads the DigestInfo and signs it,
    // whatever digest its own signing call would have chosen.
    std::string input;
    DigestSignedData builder;
    if (raw) input = DigestSignedData::DigestInfo(digestNid, digest);
    else if (builder.Prepare(certDer, digestNid, digest, std::time(nullptr)))
        input = builder.ToBeSignedDigestInfo();
    // Covers both branches: a digest DigestInfo gives nothing for, and a failed Prepare, which
    // leaves `input` untouched.
    if (input.empty()) return result(Outcome::NotOffered);
    std::string signature;
    const ProviderResult rc = signPrepared(input, signature);
    if (!rc.done()) return rc;
    return checkedDigestSignature(digestNid, digest, raw ? signature : builder.Finish(signature),
                                  raw, out);
}

// `raw` must match how the signature was made, since it selects the form verifyDigest checks. That
// check reads the certificate from the token again.
ProviderResult CCertificate::checkedDigestSignature(int digestNid, const std::string& digest,
                                                    std::string signature, bool raw,
                                                    std::string& out) {
    if (signature.empty() ||
        !verifyDigest(digestNid, digest, signature, raw ? PARA_TYPE_RAW : PARA_TYPE_DETACH)) {
        sg_trace(
            "signing a digest refused: the %s does not verify with the certificate (the token "
            "may have signed with another key)",
            raw ? "signature" : "signed data");
        return result(Outcome::Failed);
    }
    out = std::move(signature);
    return result(Outcome::Done);
}

// Calls the back end directly rather than through withLogin, so it asks for no PIN and leaves
// m_login alone.
ProviderResult CCertificate::encrypt(const std::string& msg, int /*flags*/, std::string& out) {
    if (!m_backend) return result(Outcome::Failed);
    return ProviderResult::FromToken(m_backend->Encrypt(m_object, msg, out), m_backend->Type());
}

ProviderResult CCertificate::decrypt(const std::string& cipher, int /*flags*/, std::string& out) {
    if (!m_backend) return result(Outcome::Failed);
    const TokenResult rv = withLogin([&] { return m_backend->Decrypt(m_object, cipher, out); });
    if (!m_login.ok()) return result(Outcome::LoginFailed, m_login);
    return ProviderResult::FromToken(rv, m_backend->Type());
}

// Stays empty when the certificate cannot be read or has no common name.
std::string CCertificate::subjectName() {
    certificate_info_t info;
    GetInfoEx(&info, toDer());
    return info.CN;
}

namespace {
// A login's result: Done, NotRun when the token has no session to log in
// on, else LoginFailed.
ProviderResult LoginResult(const TokenResult& rv, int family) {
    // Has to come before FromToken, which is told to use LoginFailed as the outcome for failures.
    if (rv.status == TokenStatus::NotFound) return ProviderResult::Of(Outcome::NotRun, family, rv);
    return ProviderResult::FromToken(rv, family, Outcome::LoginFailed);
}
}  // namespace

// `pin` must not be null, because its length is measured. `triesLeft` is set to -1 first, so the
// early returns report the tries as unknown.
ProviderResult CCertificate::login(const char* pin, long& triesLeft) {
    triesLeft = -1;
    if (!m_backend) return result(Outcome::NotRun);
    SecretText text;
    if (!text.assign(pin, std::char_traits<char>::length(pin))) return result(Outcome::NotRun);
    int32_t left = -1;
    const TokenResult rv = m_backend->Login(text, left);
    triesLeft = left;
    return LoginResult(rv, m_backend->Type());
}

// The PIN never passes through this method: TokenLogin::Ask gets the subject name to show and
// gives back only the result and the tries left.
ProviderResult CCertificate::loginAskingPerson(long& triesLeft) {
    triesLeft = -1;
    if (!m_backend) return result(Outcome::NotRun);
    int32_t left = -1;
    const TokenResult rv = TokenLogin::Ask(*m_settings, *m_backend, subjectName(), left);
    triesLeft = left;
    return LoginResult(rv, m_backend->Type());
}

long CCertificate::pinTriesLeft() {
    TokenLoginState state;
    if (!m_backend) return -1;
    m_backend->LoginState(state);
    return state.triesLeft;
}

// The code comes from the back end, so each family answers with its own number. Unbound gives
// Failed instead of LoginFailed.
ProviderResult CCertificate::wrongPin() const {
    if (!m_backend) return result(Outcome::Failed);
    return result(Outcome::LoginFailed,
                  TokenResult::Of(TokenStatus::PinIncorrect, m_backend->PinIncorrectCode()));
}
