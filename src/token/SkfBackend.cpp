#include "token/SkfBackend.h"

#include <cstdio>

#include "codec/Trace.h"

SkfBackend::SkfBackend(LibraryFile file) : m_skf(std::move(file)) {}

TokenResult SkfBackend::note(ULONG rv) {
    m_skf.NoteResult(rv);
    if (CSKFProvider::IsRemovalCode(rv)) {
        m_loggedIn = false;
        forget();  // the token put back may hold other certificates
    }
    switch (rv) {
        case SAR_OK: return TokenResult::Ok();
        case SAR_USER_NOT_LOGGED_IN: return TokenResult::Of(TokenStatus::NotLoggedIn, rv);
        case SAR_PIN_INCORRECT: return TokenResult::Of(TokenStatus::PinIncorrect, rv);
        case SAR_PIN_LOCKED: return TokenResult::Of(TokenStatus::PinLocked, rv);
        default:
            return TokenResult::Of(
                CSKFProvider::IsRemovalCode(rv) ? TokenStatus::Removed : TokenStatus::Failed, rv);
    }
}

TokenResult SkfBackend::Open() { return note(m_skf.Init("", "", "", "")); }

ULONG SkfBackend::reconnect() {
    // A token opened again may be another one, or written to meanwhile.
    if (m_skf.DeviceLost()) forget();
    return m_skf.Reconnect();
}

void SkfBackend::forget() {
    m_certs.clear();
    m_kept.clear();
}

ULONG SkfBackend::exportCertificate(bool signing, std::string& der) {
    const auto key = std::make_pair(m_skf.CurrentContainer(), signing);
    const auto known = m_certs.find(key);
    if (known != m_certs.end()) {
        der = known->second;
        return SAR_OK;
    }
    std::string read;
    const ULONG rv = m_skf.ExportCert(read, signing);
    if (rv != SAR_OK) return rv;
    if (!key.first.empty() && !read.empty()) m_certs[key] = read;
    der = std::move(read);
    return rv;
}

bool SkfBackend::signingCertificateKept() const {
    return m_certs.count({m_skf.CurrentContainer(), true}) != 0;
}

TokenResult SkfBackend::Reconnect() {
    const ULONG rv = reconnect();
    // Any other answer leaves the token as it was: the next call tells.
    return CSKFProvider::IsRemovalCode(rv) ? TokenResult::Of(TokenStatus::Removed, rv)
                                           : TokenResult::Ok();
}

TokenResult SkfBackend::Reset() {
    m_skf.UnInit();
    m_loggedIn = false;
    forget();
    const TokenResult opened = note(m_skf.Init("", "", "", ""));
    if (opened.status == TokenStatus::Removed) return opened;
    return Reconnect();
}

void SkfBackend::Close() {
    m_skf.UnInit();
    m_loggedIn = false;
    m_boundTo.clear();
    forget();
}

ULONG SkfBackend::bind(const std::string& container, Bind how) {
    const ULONG back = reconnect();  // after a removal code: the device comes back by itself
    if (CSKFProvider::IsRemovalCode(back)) return back;
    if (how == Bind::Own) {
        // The container itself, whatever its algorithm: kept when it is the
        // one open, else opened by name with the application kept open, so a
        // login made on it holds (Init would first search for an RSA one).
        if (m_skf.CurrentContainer() == container) return SAR_OK;
        return m_skf.NoteResult(m_skf.OpenNamedContainer(container));
    }
    std::string& target = m_boundTo[{container, how}];
    if (!target.empty() && m_skf.CurrentContainer() == target) return SAR_OK;
    // A container the listing found of the algorithm wanted is the one Init
    // would settle on: opened by name, without asking its type again.
    const auto kept = m_kept.find(container);
    const int want = static_cast<int>(how == Bind::Sm2 ? SKF_CONTAINER_ECC : SKF_CONTAINER_RSA);
    if (kept != m_kept.end() && kept->second.type == want) {
        const ULONG rv = m_skf.NoteResult(m_skf.OpenNamedContainer(container));
        if (rv == SAR_OK) target = container;
        if (rv == SAR_OK || CSKFProvider::IsRemovalCode(rv)) return rv;
    }
    // Init and Init_SM3 change the container and keep the application open,
    // so a login made on it holds.
    const ULONG rv = m_skf.NoteResult(how == Bind::Sm2 ? m_skf.Init_SM3("", "", container, "")
                                                       : m_skf.Init("", "", container, ""));
    target = m_skf.CurrentContainer();
    return rv;
}

TokenResult SkfBackend::ListCertificates(std::vector<TokenCertificate>& out) {
    out.clear();
    reconnect();
    // Read afresh: another program may have written to the token since.
    // What its signatures taught stays: a key pair another program replaced
    // is still there, and a length that no longer fits is asked for again.
    m_certs.clear();
    for (auto& kept : m_kept) kept.second.type = -1;
    std::vector<std::string> containers;
    TokenResult last = note(m_skf.GetContainerNameList(m_skf.GetAppHandle(), containers));
    if (!last.ok()) return last;
    for (const std::string& name : containers) {
        // Each container is opened once: its type, then its signing certificate.
        const int type = m_skf.OpenContainerType(name);
        if (type < 0) {
            m_skf.CloseContainer();
        } else if (type != static_cast<int>(SKF_CONTAINER_RSA) &&
                   type != static_cast<int>(SKF_CONTAINER_ECC)) {
            sg_trace("container %s holds no key pair of a known algorithm", name.c_str());
            continue;
        } else {
            m_kept[name].type = type;
        }
        std::string der;
        last = note(m_skf.ExportCert(der, true));
        if (der.empty()) continue;  // only signing certificates are listed
        m_certs[{name, true}] = der;
        TokenCertificate cert;
        cert.ref.container = name;
        cert.der = std::move(der);
        out.push_back(std::move(cert));
    }
    // The listing moved the back end from container to container.
    m_boundTo.clear();
    return last;
}

TokenResult SkfBackend::ReadCertificate(const TokenObjectRef& object, bool signing,
                                        std::string& der) {
    const ULONG bound = bind(object.container, Bind::Own);
    if (CSKFProvider::IsRemovalCode(bound)) return note(bound);
    std::string read;
    const TokenResult rv = note(exportCertificate(signing, read));
    if (rv.ok()) der = std::move(read);
    return rv;
}

TokenResult SkfBackend::DeviceNames(std::vector<std::string>& out) {
    return note(m_skf.GetDevNameList(out));
}

TokenResult SkfBackend::Login(const SecretText& pin, int32_t& triesLeft) {
    triesLeft = -1;
    reconnect();
    ULONG retry = 0;
    const TokenResult rv = note(m_skf.VerifyPin(USER_TYPE, pin.c_str(), retry));
    if (rv.status == TokenStatus::PinIncorrect || rv.status == TokenStatus::PinLocked)
        triesLeft = static_cast<int32_t>(retry);
    if (rv.ok()) m_loggedIn = true;
    return rv;
}

TokenResult SkfBackend::LoginOnPinPad() { return TokenResult::Of(TokenStatus::NotSupported, 0); }

TokenResult SkfBackend::PresentEmptyPin() {
    SecretText empty;
    int32_t triesLeft = -1;
    return Login(empty, triesLeft);
}

TokenResult SkfBackend::LoginState(TokenLoginState& out) {
    out = TokenLoginState();
    reconnect();
    out.loggedIn = m_loggedIn;
    ULONG left = 0;
    const TokenResult rv = note(m_skf.UserPinTries(left));
    if (rv.ok()) out.triesLeft = static_cast<int32_t>(left);
    return rv;
}

TokenResult SkfBackend::Sign(const TokenSignRequest& request, TokenSignature& out) {
    out = TokenSignature();
    const bool sm2 = request.digest == HASH_SM3;
    // Every digest but SM3 signs on the RSA path, so it is bound as RSA.
    const ULONG bound = bind(request.object.container, sm2 ? Bind::Sm2 : Bind::Rsa);
    if (CSKFProvider::IsRemovalCode(bound)) return note(bound);
    ULONG rc;
    std::string& sig = out.signature;
    if (sm2) {
        switch (request.maker) {
            case MakerCall::Ex: rc = m_skf.Signex(sig, request.message, false); break;
            case MakerCall::WDC1:
                // The SM2 hash-handle call signs the device's SM3 digest
                // without the signer ID.
                out.plain = false;
                rc = m_skf.SignWDC1(sig, request.message, false, request.signingKey);
                break;
            case MakerCall::TDR: rc = m_skf.SignTDR(sig, request.message, false); break;
            case MakerCall::FT:
                out.plain = false;  // the wrapped "UD65001:" text
                rc = m_skf.SignFT(sig, request.message, false);
                break;
            default: rc = m_skf.Sign(sig, request.message, false, keptNow().signingKeySeen); break;
        }
    } else {
        ULONG algorithm;
        switch (request.digest) {
            case HASH_SHA1: algorithm = SGD_SHA1; break;
            case HASH_MD5: algorithm = 3; break;
            default: algorithm = SGD_SHA256; break;
        }
        switch (request.maker) {
            case MakerCall::WDC1:
                rc = m_skf.SignRsaWDC1(sig, request.message, true, algorithm, request.signingKey);
                break;
            case MakerCall::TDR:
                rc = m_skf.SignRsaTDR(sig, request.message, true, algorithm);
                break;
            case MakerCall::FT:
                out.plain = false;
                rc = m_skf.SignRsaFT(sig, request.message, true, algorithm);
                break;
            default:
                // A signing certificate kept for the container spares the
                // library's call reading it again before it signs.
                rc = m_skf.SignRsa(sig, request.message, true, algorithm, signingCertificateKept(),
                                   &keptNow().signatureLength);
                break;
        }
    }
    const TokenResult rv = note(rc);
    if (!rv.ok()) {
        out = TokenSignature();
        return rv;
    }
    // A key that signed is there; the encryption key of the hash-handle
    // call proves nothing of the signing one.
    if (request.signingKey || request.maker != MakerCall::WDC1) keptNow().signingKeySeen = true;
    // The certificate of the container that signed, which the request may
    // have led to instead of the one named.
    out.container = m_skf.CurrentContainer();
    if (exportCertificate(request.signingKey, out.certificate) != SAR_OK) out.certificate.clear();
    return rv;
}

TokenResult SkfBackend::SignPrepared(const TokenObjectRef& object, const std::string& input,
                                     TokenSignature& out) {
    out = TokenSignature();
    const ULONG bound = bind(object.container, Bind::Own);
    if (CSKFProvider::IsRemovalCode(bound)) return note(bound);
    int type = m_kept.count(object.container) ? m_kept[object.container].type : -1;
    if (type < 0) {
        type = m_skf.getConnectType(object.container);
        m_boundTo.clear();  // getConnectType reopened the container
    }
    ULONG rc;
    if (type == static_cast<int>(SKF_CONTAINER_ECC)) {
        if (input.size() != 32) return TokenResult::Of(TokenStatus::BadInput, 0);
        // SKF_ECCSignData takes the digest e itself.
        rc = m_skf.Signex(out.signature, input, false);
    } else if (type == static_cast<int>(SKF_CONTAINER_RSA)) {
        // SKF_RSASignData pads a DigestInfo as PKCS #1 v1.5 and signs it.
        rc = m_skf.SignRsa(out.signature, input, true, 0, signingCertificateKept(),
                           &keptNow().signatureLength);
    } else {
        return TokenResult::Of(TokenStatus::Failed, SAR_FAIL);  // no key pair here
    }
    const TokenResult rv = note(rc);
    if (!rv.ok()) {
        out = TokenSignature();
        return rv;
    }
    out.container = m_skf.CurrentContainer();
    if (exportCertificate(true, out.certificate) != SAR_OK) out.certificate.clear();
    return rv;
}

TokenResult SkfBackend::Encrypt(const TokenObjectRef&, const std::string&, std::string&) {
    return TokenResult::Of(TokenStatus::NotSupported, 0);
}

TokenResult SkfBackend::Decrypt(const TokenObjectRef&, const std::string&, std::string&) {
    return TokenResult::Of(TokenStatus::NotSupported, 0);
}

TokenResult SkfBackend::GenerateRequest(const csr_t& request, std::string& der) {
    reconnect();
    std::string out;
    const TokenResult rv = note(m_skf.GenCSR(&request, out, true, ""));
    m_boundTo.clear();  // the new container is the one open now
    forget();           // our own write: what was kept is read again
    if (rv.ok()) der = std::move(out);
    return rv;
}

TokenResult SkfBackend::Import(const TokenImport& in) {
    reconnect();
    forget();  // the container open now gets another certificate
    if (!in.withKeyPair) {
        // A certificate alone: the container's signing certificate, which
        // must hold the key of the container's signing key pair.
        const ULONG match = m_skf.NoteResult(m_skf.KeyMatchesCert(in.certificate, true));
        if (match != SAR_OK) {
            std::fprintf(stderr,
                         "impCert refused: the certificate's public key is not the signing key "
                         "of container "
                         "\"%s\" (0x%X); nothing was written\n",
                         m_skf.CurrentContainer().c_str(), static_cast<unsigned>(match));
            return TokenResult::Of(TokenStatus::BadInput, match);
        }
        return note(m_skf.ImportCert(in.certificate, true));
    }
    // With its wrapped key and encrypted key pair: an encryption certificate
    // and its enveloped key pair (symmetric algorithm 0).
    return note(m_skf.ImportCert(in.certificate, false, in.wrappedKey, in.encryptedKeyPair, 0));
}
