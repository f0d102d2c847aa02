// Certificate commands: "ccode" 0 to 6, on the session's selected certificate.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstdio>

#include "codec/Base64.h"
#include "codec/SecretText.h"
#include "protocol/JsonText.h"
#include "protocol/PageSession.h"
#include "protocol/WireCodes.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "sm/sm_oid.h"

using WireCodes::Command;

namespace {
// A callable, not a string, because that is the form in which ifAllowed takes the wording of an
// action. It captures nothing, so one constant can serve each call.
const auto kSeeCertificates = [] { return std::string("see the certificates on your token"); };

// The text goes through %s, so a percent sign in it, for instance inside a request's origin, is
// printed as it stands and not read as a format.
void logLine(const std::string& text) {
    std::fprintf(stderr, "sealgate-service: %s\n", text.c_str());
}

// The members a certificate reply copies from its request, and its code.
Json::Value certificateReply(const Json::Value& command, int code) {
    Json::Value reply;
    reply["ccode"] = sgEcho(command, "ccode");
    reply["code"] = code;
    reply["pid"] = sgEcho(command, "pid");
    return reply;
}
// The object number of the digest a page names in "alg", when `digest` has
// its length; NID_undef otherwise.
int digestNidOf(const std::string& alg, const std::string& digest) {
    static const struct {
        const char* name;
        int nid;
        size_t size;
    } kDigests[] = {
        {"sha1", NID_sha1, 20},     {"sha256", NID_sha256, 32}, {"sha384", NID_sha384, 48},
        {"sha512", NID_sha512, 64}, {"sm3", SM_OID_SM3, 32},
    };
    for (const auto& d : kDigests)
        if (alg == d.name) return digest.size() == d.size ? d.nid : NID_undef;
    return NID_undef;
}
}  // namespace

// Needs an integer "pid" and a selection made earlier by selectCert. The selection itself is read,
// so the value of "pid" is only echoed and picks nothing here.
int PageSession::getCertInfo(const Json::Value& command, std::string& output) {
    ProviderResult result;
    certificate_info_t info;
    if (command["pid"].isInt() && m_selsmcert)
        result = ifAllowed(Access::Action::kSeeCertificates, kSeeCertificates,
                           [&] { return m_selsmcert->getCertInfo(info, m_cretID); });
    Json::Value certinfo(Json::objectValue);
    // When the command did not run or was refused, `info` is still as constructed. The reply has
    // the same certinfo members either way, and only "code" tells the two cases apart.
    certinfo["c"] = info.C;
    certinfo["cn"] = info.CN;
    certinfo["e"] = info.E;
    certinfo["o"] = info.O;
    certinfo["ou"] = info.OU;
    certinfo["pub"] = info.PUB;
    certinfo["sn"] = info.sn;
    certinfo["subject"] = info.subject;
    const int code = WireCodes::Code(Command::GetCertInfo, result);
    Json::Value reply = certificateReply(command, code);
    reply["certinfo"] = certinfo;
    output = sgWriteCompact(reply);
    return code;
}

// "sign" carries the data in Base64 and is decoded before signing; the signature is encoded again
// for the reply. `result` keeps its initial value when a member is missing or has the wrong type,
// and that value becomes the reply's code.
int PageSession::sign(const Json::Value& command, std::string& output) {
    ProviderResult result;
    std::string signature;
    if (command["pid"].isInt() && command["sign"].isString() && command["flags"].isInt()) {
        std::string data = Base64::decode64(command["sign"].asString());
        // Tested before ifAllowed, so the person is not asked to approve a signature that has no
        // provider or no selected certificate to make it.
        if (getProviderByID(command["pid"].asInt()) && m_selsmcert)
            result = ifAllowed(
                Access::Action::kSign,
                [this] { return "sign data with the certificate " + quotedSubject(); },
                [&] { return m_selsmcert->sign(data, command["flags"].asInt(), signature); });
    }
    for (auto& listed : m_listed) listed.second.pubs.clear();
    const int code = WireCodes::Code(Command::Sign, result);
    Json::Value reply = certificateReply(command, code);
    // A refused signature leaves nothing to send, whatever the token left behind.
    reply["signed"] = result.done() ? Base64::encode64(signature) : std::string();
    output = sgWriteCompact(reply);
    return code;
}

// Takes the message in one of two forms. A string "digest" selects the first branch for good: if
// its "alg" is missing or does not fit the length, nothing is verified and "msg" is not tried
// instead. Neither branch asks the person, since checking a signature takes no private key.
int PageSession::verify(const Json::Value& command, std::string& output) {
    ProviderResult result;
    if (command["pid"].isInt() && command["signed"].isString() && command["flags"].isInt() &&
        command["digest"].isString()) {
        // The message given by its digest, which the page made with `alg`.
        const std::string digest = Base64::decode64(command["digest"].asString());
        const int nid =
            command["alg"].isString() ? digestNidOf(command["alg"].asString(), digest) : NID_undef;
        if (nid != NID_undef && m_selsmcert)
            result = m_selsmcert->verifyDigest(Base64::decode64(command["signed"].asString()),
                                               command["flags"].asInt(), nid, digest);
    } else if (command["pid"].isInt() && command["signed"].isString() && command["flags"].isInt()) {
        // A missing "msg" is passed on as an empty string and the verification still runs, so the
        // certificate object decides what that means for the signature.
        std::string msg =
            command["msg"].isString() ? Base64::decode64(command["msg"].asString()) : std::string();
        if (m_selsmcert)
            result = m_selsmcert->verify(Base64::decode64(command["signed"].asString()),
                                         command["flags"].asInt(), msg);
    }
    const int code = WireCodes::Code(Command::Verify, result);
    Json::Value reply = certificateReply(command, code);
    reply["verify"] = WireCodes::Verified(result);
    output = sgWriteCompact(reply);
    return code;
}

// Signs a digest the page computed, so the data itself never comes here. It differs from sign in
// what it is given, but asks under the same kSign action.
int PageSession::signDigest(const Json::Value& command, std::string& output) {
    ProviderResult result;
    std::string signedData;
    // An absent or null "form" means "cms". A number also yields "cms" here, which is why the
    // condition below looks at the member's type again: {"form": 5} must fail, not sign in the
    // default form.
    const std::string form = command["form"].isString() ? command["form"].asString() : "cms";
    if (command["pid"].isInt() && command["digest"].isString() && command["alg"].isString() &&
        (command["form"].isNull() || command["form"].isString()) &&
        (form == "cms" || form == "raw")) {
        const std::string digest = Base64::decode64(command["digest"].asString());
        const int nid = digestNidOf(command["alg"].asString(), digest);
        if (nid != NID_undef && getProviderByID(command["pid"].asInt()) && m_selsmcert)
            result = ifAllowed(
                Access::Action::kSign,
                [this] { return "sign a document with the certificate " + quotedSubject(); },
                [&] { return m_selsmcert->signDigest(nid, digest, form == "raw", signedData); });
    }
    const int code = WireCodes::Code(Command::SignDigest, result);
    Json::Value reply = certificateReply(command, code);
    reply["signed"] = result.done() ? Base64::encode64(signedData) : std::string();
    output = sgWriteCompact(reply);
    return code;
}

// "plain" is passed on exactly as sent, without Base64 decoding; only the result is encoded.
// decrypt mirrors this, so a text put through both comes back in the form the page sent. There is
// no ifAllowed call, as encrypting to a certificate uses its public key.
int PageSession::encrypt(const Json::Value& command, std::string& output) {
    ProviderResult result;
    std::string cipher;
    if (command["pid"].isInt() && command["plain"].isString() && command["type"].isInt() &&
        m_selsmcert)
        result = m_selsmcert->encrypt(command["plain"].asString(), cipher, command["type"].asInt());
    const int code = WireCodes::Code(Command::Encrypt, result);
    Json::Value reply = certificateReply(command, code);
    reply["cipher"] = Base64::encode64(cipher);
    output = sgWriteCompact(reply);
    return code;
}

// Unlike encrypt, this uses the private key and therefore goes through ifAllowed. "cipher" is
// decoded inside the call, so a refused request does not get that far.
int PageSession::decrypt(const Json::Value& command, std::string& output) {
    ProviderResult result;
    std::string plain;
    if (command["pid"].isInt() && command["cipher"].isString() && command["type"].isInt() &&
        m_selsmcert)
        result = ifAllowed(
            Access::Action::kDecrypt,
            [this] { return "decrypt data with the certificate " + quotedSubject(); },
            [&] {
                return m_selsmcert->decrypt(Base64::decode64(command["cipher"].asString()), plain,
                                            command["type"].asInt());
            });
    const int code = WireCodes::Code(Command::Decrypt, result);
    Json::Value reply = certificateReply(command, code);
    reply["plain"] = plain;
    output = sgWriteCompact(reply);
    return code;
}

int PageSession::setPin(const Json::Value& command, std::string& output) {
    ProviderResult result;
    // -1 stands for an unknown number of tries. It survives when no PIN was presented or no count
    // was filled in, and then the reply has no "retry" member.
    long triesLeft = -1;
    const Json::Value& pinMember = command["pin"];
    if (command["pid"].isInt() && pinMember.isString() && m_selsmcert) {
        if (allowed(Access::Action::kLogIn, [this] {
                return "log in to the token of the certificate " + quotedSubject();
            })) {
            // getString gives pointers into the parsed JSON value, so the PIN goes straight into
            // SecretText without a std::string copy in between. If assign fails, presentPagePin is
            // not called and no try is spent.
            const char* begin = nullptr;
            const char* end = nullptr;
            SecretText pin;
            if (pinMember.getString(&begin, &end) &&
                pin.assign(begin, static_cast<size_t>(end - begin)))
                result = presentPagePin(pin, triesLeft);
        } else {
            result = ProviderResult::Of(Outcome::Refused);
        }
    }
    const int code = WireCodes::Code(Command::SetPin, result);
    Json::Value reply = certificateReply(command, code);
    if (code != WireCodes::kOk && triesLeft >= 0)
        reply["retry"] = static_cast<Json::Int>(triesLeft);
    output = sgWriteCompact(reply);
    return code;
}

ProviderResult PageSession::presentPagePin(const SecretText& pin, long& triesLeft) {
    // A PIN the page sent is a guess the person did not make: it never
    // takes the token's last try, and an origin that keeps sending wrong
    // ones waits longer each time. Refusals answer the wrong-PIN code with
    // the tries left and present nothing.
    const std::string from = origin();
    const ProviderResult refused = m_selsmcert->wrongPin();
    // Comes before the last-try test, so an origin that still has to wait can neither present a
    // PIN nor bring up the PIN dialog. A wait of 0 makes the condition false and lets the command
    // go on.
    if (long wait = Access::PagePin::SecondsToWait(from)) {
        triesLeft = m_selsmcert->pinTriesLeft();
        logLine("setPin from " + from +
                " refused: wrong PINs before, its next one is presented in " +
                std::to_string(wait) + " s");
        return refused;
    }
    if (m_selsmcert->pinTriesLeft() == 1) {
        if (!Access::CanAskForPin(*m_settings)) {
            triesLeft = 1;
            logLine(
                "setPin from " + from +
                " refused: one PIN try is left, and pin.program is empty so nobody can type it");
            return refused;
        }
        logLine("setPin from " + from + " not presented: one PIN try is left; the person is asked");
        // Returns before the Note call below: what the person types here is not counted for or
        // against the origin. The page's own PIN is dropped.
        return m_selsmcert->loginAskingPerson(triesLeft);
    }
    const ProviderResult rv = m_selsmcert->login(pin.c_str(), triesLeft);
    // LoginFailed alone is not enough, as a login can fail for other reasons; the token's status
    // must also say that the PIN was incorrect.
    const bool wrong =
        rv.outcome == Outcome::LoginFailed && rv.token.status == TokenStatus::PinIncorrect;
    // Only a success or a wrong PIN is recorded. Any other failure says nothing about the page's
    // guess, so it leaves the origin's record as it was.
    if (rv.done() || wrong) Access::PagePin::Note(from, wrong);
    if (wrong) logLine("setPin from " + from + ": wrong PIN");
    return rv;
}
