// Certificate commands: "ccode" 0 to 6, on the session's selected certificate.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstdio>

#include "codec/Base64.h"
#include "codec/SecretText.h"
#include "protocol/JsonText.h"
#include "protocol/PageSession.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "sm/sm_oid.h"

namespace {
const auto kSeeCertificates = [] { return std::string("see the certificates on your token"); };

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

int PageSession::getCertInfo(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    certificate_info_t info;
    if (command["pid"].isInt() && m_selsmcert)
        result = allowed(Access::Action::kSeeCertificates, kSeeCertificates)
                     ? m_selsmcert->getCertInfo(info, m_cretID)
                     : kResultFailed;
    Json::Value certinfo(Json::objectValue);
    certinfo["c"] = info.C;
    certinfo["cn"] = info.CN;
    certinfo["e"] = info.E;
    certinfo["o"] = info.O;
    certinfo["ou"] = info.OU;
    certinfo["pub"] = info.PUB;
    certinfo["sn"] = info.sn;
    certinfo["subject"] = info.subject;
    Json::Value reply = certificateReply(command, result);
    reply["certinfo"] = certinfo;
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::sign(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    std::string signature;
    if (command["pid"].isInt() && command["sign"].isString() && command["flags"].isInt()) {
        std::string data = Base64::decode64(command["sign"].asString());
        if (getProviderByID(command["pid"].asInt()) && m_selsmcert)
            result = allowed(Access::Action::kSign,
                             [this] { return "sign data with the certificate " + quotedSubject(); })
                         ? m_selsmcert->sign(data, command["flags"].asInt(), signature)
                         : -1;
    }
    for (auto& listed : m_listed) listed.second.pubs.clear();
    Json::Value reply = certificateReply(command, result);
    // A refused signature leaves nothing to send, whatever the token left behind.
    reply["signed"] = result == kResultOk ? Base64::encode64(signature) : std::string();
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::verify(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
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
        std::string msg =
            command["msg"].isString() ? Base64::decode64(command["msg"].asString()) : std::string();
        if (m_selsmcert)
            result = m_selsmcert->verify(Base64::decode64(command["signed"].asString()),
                                         command["flags"].asInt(), msg);
    }
    Json::Value reply = certificateReply(command, result);
    reply["verify"] = result == kResultOk ? 1 : 0;
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::signDigest(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    std::string signedData;
    const std::string form = command["form"].isString() ? command["form"].asString() : "cms";
    if (command["pid"].isInt() && command["digest"].isString() && command["alg"].isString() &&
        (command["form"].isNull() || command["form"].isString()) &&
        (form == "cms" || form == "raw")) {
        const std::string digest = Base64::decode64(command["digest"].asString());
        const int nid = digestNidOf(command["alg"].asString(), digest);
        if (nid != NID_undef && getProviderByID(command["pid"].asInt()) && m_selsmcert)
            result = allowed(Access::Action::kSign,
                             [this] {
                                 return "sign a document with the certificate " + quotedSubject();
                             })
                         ? m_selsmcert->signDigest(nid, digest, form == "raw", signedData)
                         : kResultFailed;
    }
    Json::Value reply = certificateReply(command, result);
    reply["signed"] = result == kResultOk ? Base64::encode64(signedData) : std::string();
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::encrypt(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    std::string cipher;
    if (command["pid"].isInt() && command["plain"].isString() && command["type"].isInt() &&
        m_selsmcert)
        result = m_selsmcert->encrypt(command["plain"].asString(), cipher, command["type"].asInt());
    Json::Value reply = certificateReply(command, result);
    reply["cipher"] = Base64::encode64(cipher);
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::decrypt(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    std::string plain;
    if (command["pid"].isInt() && command["cipher"].isString() && command["type"].isInt() &&
        m_selsmcert)
        result = allowed(Access::Action::kDecrypt,
                         [this] { return "decrypt data with the certificate " + quotedSubject(); })
                     ? m_selsmcert->decrypt(Base64::decode64(command["cipher"].asString()), plain,
                                            command["type"].asInt())
                     : -1;
    Json::Value reply = certificateReply(command, result);
    reply["plain"] = plain;
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::setPin(const Json::Value& command, std::string& output) {
    int result = kResultNotRun;
    long triesLeft = -1;
    const Json::Value& pinMember = command["pin"];
    if (command["pid"].isInt() && pinMember.isString() && m_selsmcert) {
        if (allowed(Access::Action::kLogIn, [this] {
                return "log in to the token of the certificate " + quotedSubject();
            })) {
            const char* begin = nullptr;
            const char* end = nullptr;
            SecretText pin;
            if (pinMember.getString(&begin, &end) &&
                pin.assign(begin, static_cast<size_t>(end - begin)))
                result = presentPagePin(pin, triesLeft);
        } else {
            result = kResultFailed;
        }
    }
    Json::Value reply = certificateReply(command, result);
    if (result != kResultOk && triesLeft >= 0) reply["retry"] = static_cast<Json::Int>(triesLeft);
    output = sgWriteCompact(reply);
    return result;
}

int PageSession::presentPagePin(const SecretText& pin, long& triesLeft) {
    // A PIN the page sent is a guess the person did not make: it never
    // takes the token's last try, and an origin that keeps sending wrong
    // ones waits longer each time. Refusals answer the wrong-PIN code with
    // the tries left and present nothing.
    const std::string from = origin();
    const long refused = m_selsmcert->pinIncorrectCode();
    if (long wait = Access::PagePin::SecondsToWait(from)) {
        triesLeft = m_selsmcert->pinTriesLeft();
        logLine("setPin from " + from +
                " refused: wrong PINs before, its next one is presented in " +
                std::to_string(wait) + " s");
        return static_cast<int>(refused);
    }
    if (m_selsmcert->pinTriesLeft() == 1) {
        if (!Access::CanAskForPin(*m_settings)) {
            triesLeft = 1;
            logLine(
                "setPin from " + from +
                " refused: one PIN try is left, and pin.program is empty so nobody can type it");
            return static_cast<int>(refused);
        }
        logLine("setPin from " + from + " not presented: one PIN try is left; the person is asked");
        return static_cast<int>(m_selsmcert->loginAskingPerson(triesLeft));
    }
    const long rv = m_selsmcert->login(pin.c_str(), triesLeft);
    if (rv == kResultOk || rv == refused) Access::PagePin::Note(from, rv == refused);
    if (rv == refused) logLine("setPin from " + from + ": wrong PIN");
    return static_cast<int>(rv);
}
