/*
 * Runs the token calls on a PKCS#11 module inside the calling process. Open loads the module and
 * takes its first slot, while a session is opened later, by the first call that needs one. Key
 * uses go through useKey, which finds the certificate object by its value, runs the call and
 * decides from the return code whether to try again or ask for a login. note turns a code into a
 * TokenResult and remembers in m_lost that the session died. The objects in m_certs belong to the
 * current session, so they are dropped before it is replaced or closed.
 */
#include "token/Pkcs11Backend.h"

#include <cstdio>

#include "codec/CodePage.h"
#include "codec/Trace.h"
#include "pkcs11/Cert.h"
#include "pkcs11/Csr.h"
#include "pkcs11/Pkcs11Dll.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"

using sealgate::crypto::Csr;
using sealgate::crypto::pkcs11::Pkcs11Dll;
using sealgate::crypto::pkcs11::Slot;

namespace {
// The two session codes count as well: pulling the token out also ends its sessions, so the loss
// may first show as a bad handle.
bool IsRemovalCode(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// The digest mechanism that Key::Sign turns into a signing mechanism; 0 is SM2 with SM3.
int SignMechanismOf(int digest) {
    switch (digest) {
        case HASH_MD2: return CKM_MD2;
        case HASH_MD5: return CKM_MD5;
        case HASH_SM3: return 0;
        case HASH_SHA256: return CKM_SHA256;
        // A digest without a case above falls back to SHA-1 instead of failing, so a new digest
        // needs its own case here.
        default: return CKM_SHA_1;
    }
}
}  // namespace

Pkcs11Backend::Pkcs11Backend(LibraryFile file) : m_file(std::move(file)) {}

Pkcs11Backend::~Pkcs11Backend() { Close(); }

// Sets m_lost but does not clear it; only openSession does, so a later success cannot hide an
// earlier removal.
TokenResult Pkcs11Backend::note(CK_RV rv) {
    if (IsRemovalCode(rv)) m_lost = true;
    const auto code = static_cast<uint32_t>(rv);
    switch (rv) {
        case CKR_OK: return TokenResult::Ok();
        case CKR_USER_NOT_LOGGED_IN: return TokenResult::Of(TokenStatus::NotLoggedIn, code);
        case CKR_PIN_INCORRECT: return TokenResult::Of(TokenStatus::PinIncorrect, code);
        case CKR_PIN_LOCKED: return TokenResult::Of(TokenStatus::PinLocked, code);
        default:
            // The code is kept next to the status: CKR_SESSION_CLOSED gives Removed,
            // CKR_GENERAL_ERROR gives Failed, and the caller can still tell the exact answer.
            return TokenResult::Of(IsRemovalCode(rv) ? TokenStatus::Removed : TokenStatus::Failed,
                                   code);
    }
}

// The module stays in a local until a slot is found. A set m_dll therefore means that m_slot is
// set too, and a second Open has nothing to do.
TokenResult Pkcs11Backend::Open() {
    if (m_dll) return TokenResult::Ok();
    auto dll = std::make_unique<Pkcs11Dll>();
    if (!dll->Load(std::move(m_file))) {
        sg_trace("%s", PrintableText(dll->LoadError()).c_str());
        return TokenResult::Of(TokenStatus::Failed, CKR_GENERAL_ERROR);
    }
    const CK_RV rv = dll->Initialize();
    if (rv != CKR_OK) return note(rv);
    std::vector<std::unique_ptr<Slot>> slots;
    const CK_RV listed = dll->GetSlotList(slots);
    if (listed != CKR_OK) return note(listed);
    if (slots.empty()) return TokenResult::Of(TokenStatus::Removed, CKR_TOKEN_NOT_PRESENT);
    m_slot = std::move(slots.front());
    m_dll = std::move(dll);
    return TokenResult::Ok();
}

// The order matters: certificate objects go before their session, the session before its slot, and
// Finalize runs while the module is still held. Each step allows for a missing member, so the
// destructor may repeat it after an explicit Close.
void Pkcs11Backend::Close() {
    m_certs.clear();
    if (m_session) m_session->Close();
    m_session.reset();
    m_slot.reset();
    if (m_dll) m_dll->Finalize();
    m_dll.reset();
}

TokenResult Pkcs11Backend::Reconnect() {
    if (!m_slot) return TokenResult::Of(TokenStatus::Failed, CKR_GENERAL_ERROR);
    CK_SLOT_INFO info{};
    CK_RV rv = m_slot->GetSlotInfo(info);
    // GetSlotInfo can succeed for an empty slot; only the flag tells whether a token is in it, so
    // its absence is turned into a code here.
    if (rv == CKR_OK && !(info.flags & CKF_TOKEN_PRESENT)) rv = CKR_TOKEN_NOT_PRESENT;
    // Only the token's absence counts here; the session is renewed on its next use.
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT) return note(rv);
    return TokenResult::Ok();
}

// Needs m_slot. When no session can be opened, it returns before anything is replaced, so the old
// session and its objects stay. After a success, pointers that find gave out earlier are dead,
// because m_certs owned them.
CK_RV Pkcs11Backend::openSession() {
    std::shared_ptr<Session> session;
    const CK_RV rv = m_slot->OpenSession(session);
    if (rv != CKR_OK) return rv;
    // The new session is open before the old one closes, so a login holds.
    m_certs.clear();
    if (m_session) m_session->Close();
    m_session = std::move(session);
    m_lost = false;
    return CKR_OK;
}

// Does not test whether an existing session still works; useKey learns that from the code its call
// returns.
bool Pkcs11Backend::anySession() {
    // A back end opened since the listing (a new process) has none yet.
    return m_session || (m_slot && note(openSession()).ok());
}

// The two writes, GenerateRequest and Import, ask here first: they run their call only once, so a
// dead session has to be noticed before it.
bool Pkcs11Backend::liveSession() {
    if (!m_slot || !m_session) return false;
    // A session that died with the token says so when asked about itself.
    CK_FUNCTION_LIST* f = m_dll->Functions();
    // Only the effect of note on m_lost counts below. A failure that is no removal code leaves the
    // session in use.
    CK_SESSION_INFO info{};
    if (!m_lost && f && f->C_GetSessionInfo)
        note(f->C_GetSessionInfo(m_session->GetHandle(), &info));
    if (!m_lost) return true;
    if (note(openSession()).status != TokenStatus::Ok) return false;
    sg_trace("PKCS#11 session opened again");
    return true;
}

// The list is emptied first, so a failed listing leaves no entries of an earlier one. The slot is
// asked before a session is opened, which lets a missing token be answered as Removed.
TokenResult Pkcs11Backend::ListCertificates(std::vector<TokenCertificate>& out) {
    out.clear();
    if (!m_slot) return TokenResult::Of(TokenStatus::Failed, CKR_GENERAL_ERROR);
    CK_SLOT_INFO info{};
    const CK_RV present = m_slot->GetSlotInfo(info);
    if (present != CKR_OK) return note(present);
    if (!(info.flags & CKF_TOKEN_PRESENT))
        return TokenResult::Of(TokenStatus::Removed, CKR_TOKEN_NOT_PRESENT);
    const CK_RV opened = openSession();
    if (opened != CKR_OK) return note(opened);

    std::vector<std::unique_ptr<Cert>> certs;
    m_session->GetAllCert(certs);
    for (auto& cert : certs) {
        TokenCertificate listed;
        std::string subject;
        cert->GetAttribute(listed.ref.id, subject, listed.der);
        // The value is what names the object in later calls; find and kept compare nothing else.
        listed.ref.der = listed.der;
        // The copy for the caller comes before the move below, which takes the value out of this
        // entry.
        out.push_back(listed);
        m_certs.emplace_back(std::move(listed.der), std::move(cert));
    }
    return TokenResult::Ok();
}

// Looks through the kept objects first and reads the token only when none matches. The pointer is
// owned by m_certs and lives until that is cleared; adding further objects does not move it. A
// reference with an empty value names nothing.
Pkcs11Backend::Cert* Pkcs11Backend::find(const TokenObjectRef& ref) {
    if (ref.der.empty() || !m_session) return nullptr;
    for (auto& known : m_certs)
        if (known.first == ref.der) return known.second.get();
    // Not looked up in this session yet (a back end opened since the listing).
    std::vector<std::unique_ptr<Cert>> certs;
    m_session->GetAllCert(certs);
    for (auto& cert : certs) {
        std::string der = cert->toDer();
        if (der != ref.der) continue;
        // Only the match is kept; the other objects read here go away with the local list.
        m_certs.emplace_back(std::move(der), std::move(cert));
        return m_certs.back().second.get();
    }
    return nullptr;
}

bool Pkcs11Backend::kept(const TokenObjectRef& ref) const {
    if (ref.der.empty()) return false;
    for (const auto& known : m_certs)
        if (known.first == ref.der) return true;
    return false;
}

// Tries the kept objects, then the token, then the reference's own value. NotFound is left for a
// reference with no value, since find refuses it and there is nothing to fall back on.
TokenResult Pkcs11Backend::ReadCertificate(const TokenObjectRef& object, bool /*signing*/,
                                           std::string& der) {
    if (kept(object)) {
        der = object.der;
        return TokenResult::Ok();
    }
    Cert* cert = anySession() ? find(object) : nullptr;
    std::string value = cert ? cert->toDer() : std::string();
    // The listed value stands in while the token cannot be read.
    if (value.empty()) value = object.der;
    if (value.empty()) return TokenResult::Of(TokenStatus::NotFound, 0);
    der = std::move(value);
    return TokenResult::Ok();
}

TokenResult Pkcs11Backend::DeviceNames(std::vector<std::string>& /*out*/) {
    return TokenResult::Of(TokenStatus::NotSupported, 0);
}

void Pkcs11Backend::forgetKeys() {
    // A private key shows only after the login: look each one up again.
    for (auto& known : m_certs) known.second->ForgetKey();
}

TokenResult Pkcs11Backend::Login(const SecretText& pin, int32_t& triesLeft) {
    // -1 means the count is not known. It stays so after a wrong PIN too, because the module's
    // login answers with a code and no number.
    triesLeft = -1;
    if (!anySession()) return TokenResult::Of(TokenStatus::NotFound, 0);
    const TokenResult rv = note(m_session->Login(pin.c_str(), pin.size()));
    if (rv.ok()) forgetKeys();
    return rv;
}

TokenResult Pkcs11Backend::LoginOnPinPad() {
    if (!anySession()) return TokenResult::Of(TokenStatus::NotFound, 0);
    // A null PIN is how PKCS#11 asks for the login through the token's protected path, where the
    // PIN is typed on the device itself.
    const TokenResult rv = note(m_session->Login(nullptr, 0));
    if (rv.ok()) forgetKeys();
    return rv;
}

TokenResult Pkcs11Backend::PresentEmptyPin() {
    // A wrong try would count against the person's PIN.
    return TokenResult::Of(TokenStatus::NotSupported, 0);
}

TokenResult Pkcs11Backend::LoginState(TokenLoginState& out) {
    out = TokenLoginState();
    if (!anySession()) return TokenResult::Of(TokenStatus::NotFound, 0);
    CK_FLAGS flags = 0;
    // The code is returned only at the end, so the login state is filled in even when the flags
    // cannot be read. With both PIN flags set, the lock is tested first and gives 0 tries.
    const TokenResult rv = note(m_session->TokenFlags(flags));
    out.loggedIn = m_session->LoggedIn();
    out.pinPad = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // PKCS#11 tells only the last try and the lock, not the count.
    if (flags & CKF_USER_PIN_LOCKED) out.triesLeft = 0;
    else if (flags & CKF_USER_PIN_FINAL_TRY) out.triesLeft = 1;
    return rv;
}

bool Pkcs11Backend::wantsLogin(CK_RV rv) {
    if (rv == CKR_OK || !m_session) return false;
    if (rv == CKR_USER_NOT_LOGGED_IN) return true;
    CK_FLAGS flags = 0;
    // If the flags cannot be read, the answer is false and the first code stands. For example,
    // CKR_KEY_HANDLE_INVALID counts as a missing login on a token that requires one, but as a real
    // failure once logged in.
    return m_session->TokenFlags(flags) == CKR_OK && (flags & CKF_LOGIN_REQUIRED) &&
           !m_session->LoggedIn();
}

// `use` may run up to three times: at first, in a new session, and after ForgetKey. It must
// therefore bear being repeated.
TokenResult Pkcs11Backend::useKey(const TokenObjectRef& ref,
                                  const std::function<CK_RV(Cert&)>& use) {
    Cert* cert = anySession() ? find(ref) : nullptr;
    if (!cert) return TokenResult::Of(TokenStatus::NotFound, 0);
    CK_RV rv = use(*cert);
    if (IsRemovalCode(rv)) {
        // The session died with the token: a new one, and the object found
        // again in it by its value.
        note(rv);
        if (note(openSession()).ok() && (cert = find(ref)) != nullptr) {
            sg_trace("PKCS#11 certificate found again in a new session");
            rv = use(*cert);
        }
        // cert is null only when a new session was opened and lacks the object. If none could be
        // opened, the old pointer still holds, as openSession replaced nothing.
        if (!cert) return note(rv);
    }
    if (wantsLogin(rv)) return TokenResult::Of(TokenStatus::NotLoggedIn, static_cast<uint32_t>(rv));
    if (rv != CKR_OK && m_session->LoggedIn()) {
        // The key was looked up while the token hid its private objects, and
        // a login made since shows them.
        cert->ForgetKey();
        rv = use(*cert);
    }
    // A removal code from a repeated run has to be noted again, because openSession cleared m_lost
    // in between.
    return note(rv);
}

TokenResult Pkcs11Backend::Sign(const TokenSignRequest& request, TokenSignature& out) {
    out = TokenSignature();
    const int mechanism = SignMechanismOf(request.digest);
    // Filled by the key use and handed over only after success, so a failed call leaves `out`
    // empty.
    std::string sig;
    const TokenResult rv = useKey(
        request.object, [&](Cert& cert) { return cert.Sign(request.message, sig, mechanism); });
    if (!rv.ok()) return rv;
    out.signature = std::move(sig);
    // The key's object was found by this value, which is its certificate.
    out.certificate = request.object.der;
    return rv;
}

// In PKCS#11, CKM_RSA_PKCS pads and signs its input without hashing it, so the input must already
// be the block to sign, such as a DigestInfo.
TokenResult Pkcs11Backend::SignPrepared(const TokenObjectRef& object, const std::string& input,
                                        TokenSignature& out) {
    out = TokenSignature();
    Cert* cert = find(object);
    if (cert && cert->bisgm()) return TokenResult::Of(TokenStatus::NotSupported, 0);
    std::string sig;
    const TokenResult rv =
        useKey(object, [&](Cert& c) { return c.Sign(input, sig, CKM_RSA_PKCS); });
    if (!rv.ok()) return rv;
    out.signature = std::move(sig);
    out.certificate = object.der;
    return rv;
}

// The caller's string goes straight into the key use, unlike in Sign, so its content counts only
// when the result is ok.
TokenResult Pkcs11Backend::Encrypt(const TokenObjectRef& object, const std::string& plain,
                                   std::string& cipher) {
    return useKey(object, [&](Cert& cert) { return cert.Encrypt(plain, cipher); });
}

TokenResult Pkcs11Backend::Decrypt(const TokenObjectRef& object, const std::string& cipher,
                                   std::string& plain) {
    return useKey(object, [&](Cert& cert) { return cert.Decrypt(cipher, plain); });
}

TokenResult Pkcs11Backend::GenerateRequest(const csr_t& request, std::string& der) {
    // Values outside 1 to 7 become HASH_SHA1 before the cast: 0 and 8 both do, 7 stays 7.
    const int hash = request.hash >= 1 && request.hash <= 7 ? request.hash : HASH_SHA1;
    Csr csr(request.CN, request.O, request.OU, request.C, request.E, "", "",
            static_cast<Csr::hash_algo_t>(hash));
    if (!liveSession()) return TokenResult::Of(TokenStatus::NotFound, 0);
    std::string out;
    m_certs.clear();  // our own write: the objects are found again
    const CK_RV rv = m_slot->GenCsr(csr, *m_session, out, 2048);
    if (wantsLogin(rv)) return TokenResult::Of(TokenStatus::NotLoggedIn, static_cast<uint32_t>(rv));
    // Reached after other failures too, so the result, not a filled der, tells whether there is a
    // request.
    der = std::move(out);
    return note(rv);
}

TokenResult Pkcs11Backend::Import(const TokenImport& in) {
    if (!liveSession()) return TokenResult::Of(TokenStatus::NotFound, 0);
    // InstallCert puts the certificate only next to the key pair whose
    // public key it holds.
    m_certs.clear();  // our own write: the objects are found again
    const CK_RV rv = m_slot->InstallCert(*m_session, in.certificate);
    // Noted before the branches below, so a removal is remembered whichever way this returns.
    const TokenResult typed = note(rv);
    if (rv == CKR_FUNCTION_FAILED) {
        std::fprintf(stderr,
                     "impCert refused: the certificate cannot be read or its public key is "
                     "no key pair's "
                     "on the token; nothing was written\n");
        return TokenResult::Of(TokenStatus::BadInput, static_cast<uint32_t>(rv));
    }
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN)
        std::fprintf(stderr, "impCert failed: the token answered 0x%lX\n",
                     static_cast<unsigned long>(rv));
    return typed;
}
