// Certificate commands: "ccode" 0 to 6, on the session's selected certificate.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include "codec/Base64.h"
#include "codec/SecretText.h"
#include "protocol/JsonText.h"
#include "protocol/QVSMLib.h"
#include "provider/ResultCode.h"
#include "provider/SMCertificate.h"
#include "provider/SMProvider.h"
#include "sm/sm_oid.h"

namespace {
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
    // The length is checked because the name alone proves nothing: "sha256" with 20 bytes gives
    // NID_undef. Nor would the length do alone, as sha256 and sm3 both have 32 bytes. Names match
    // in lower case only.
    static const struct {
        const char* name;
        int nid;
        size_t size;
    } kDigests[] = {
        {"sha1", NID_sha1, 20},     {"sha256", NID_sha256, 32},    {"sha384", NID_sha384, 48},
        {"sha512", NID_sha512, 64}, {"sm3", NID_INTERNAL_SM3, 32},
    };
    for (const auto& d : kDigests)
        if (alg == d.name) return digest.size() == d.size ? d.nid : NID_undef;
    return NID_undef;
}
}  // namespace

// The reply has a "certinfo" object even when nothing is selected; its members then come from the
// untouched `info`, and "code" tells the page that nothing was read.
int QVSMLib::getCertInfo(Json::Value command, std::string& output) {
    int result = kResultNotRun;
    certificate_info_t info;
    // "pid" only has to be an integer here. It is not looked up, since the selection decides which
    // certificate is read.
    if (command["pid"].isInt() && m_selsmcert) result = m_selsmcert->getCertInfo(info, m_cretID);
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

int QVSMLib::sign(Json::Value command, std::string& output) {
    int result = kResultNotRun;
    std::string signature;
    if (command["pid"].isInt() && command["sign"].isString() && command["flags"].isInt()) {
        std::string data = Base64::decode64(command["sign"].asString());
        // The provider must be loaded, but the signing itself is done by the selected certificate.
        // The user's permission is asked only once both exist, so a command that cannot run raises
        // no question.
        if (getProviderByID(command["pid"].asInt()) && m_selsmcert)
            result =
                allowed([this] { return "sign data with the certificate \"" + subject() + "\""; })
                    ? m_selsmcert->sign(data, command["flags"].asInt(), signature)
                    : -1;
    }
    // These lists are emptied by every sign command that gets this far, including one that was
    // refused or did not run, so later commands cannot count on their contents.
    my_publist.clear();
    for (auto& listed : m_listed) listed.second.pubs.clear();
    Json::Value reply = certificateReply(command, result);
    // A refused signature leaves nothing to send, whatever the token left behind.
    reply["signed"] = result == kResultOk ? Base64::encode64(signature) : std::string();
    output = sgWriteCompact(reply);
    return result;
}

// Takes either a digest with its "alg" or the message itself. A text "digest" settles the choice:
// if its algorithm or length does not fit, the command stays kResultNotRun and "msg" is not tried.
// No permission is asked, unlike for signing.
int QVSMLib::verify(Json::Value command, std::string& output) {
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
        // A missing "msg" goes to the certificate as an empty message and does not stop the check.
        std::string msg =
            command["msg"].isString() ? Base64::decode64(command["msg"].asString()) : std::string();
        if (m_selsmcert)
            result = m_selsmcert->verify(Base64::decode64(command["signed"].asString()),
                                         command["flags"].asInt(), msg);
    }
    Json::Value reply = certificateReply(command, result);
    // "verify" is a plain yes or no; 0 covers both a failed check and one that never ran, which
    // "code" tells apart.
    reply["verify"] = result == kResultOk ? 1 : 0;
    output = sgWriteCompact(reply);
    return result;
}

int QVSMLib::signDigest(Json::Value command, std::string& output) {
    int result = kResultNotRun;
    std::string signedData;
    const std::string form = command["form"].isString() ? command["form"].asString() : "cms";
    // `form` falls back to "cms" for a missing member, but also for one of the wrong type, so the
    // type is tested again here to turn a number away.
    if (command["pid"].isInt() && command["digest"].isString() && command["alg"].isString() &&
        (command["form"].isNull() || command["form"].isString()) && form == "cms") {
        const std::string digest = Base64::decode64(command["digest"].asString());
        const int nid = digestNidOf(command["alg"].asString(), digest);
        // A refusal gives kResultFailed, whereas an unfit digest, unknown "pid" or missing
        // selection leaves kResultNotRun.
        if (nid != NID_undef && getProviderByID(command["pid"].asInt()) && m_selsmcert)
            result = allowed([this] {
                return "sign a document with the certificate \"" + subject() + "\"";
            })
                         ? m_selsmcert->signDigest(nid, digest, signedData)
                         : kResultFailed;
    }
    Json::Value reply = certificateReply(command, result);
    reply["signed"] = result == kResultOk ? Base64::encode64(signedData) : std::string();
    output = sgWriteCompact(reply);
    return result;
}

// "plain" is passed on as the text it is and the result goes out in Base64; decrypt() mirrors
// this, decoding "cipher" and returning "plain" as text. Encrypting asks no permission.
int QVSMLib::encrypt(Json::Value command, std::string& output) {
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

// Needs a selection and an integer "pid", which is not looked up. A refusal gives -1 and an empty
// "plain", because the certificate is never called.
int QVSMLib::decrypt(Json::Value command, std::string& output) {
    int result = kResultNotRun;
    std::string plain;
    if (command["pid"].isInt() && command["cipher"].isString() && command["type"].isInt() &&
        m_selsmcert)
        result =
            allowed([this] { return "decrypt data with the certificate \"" + subject() + "\""; })
                ? m_selsmcert->decrypt(Base64::decode64(command["cipher"].asString()), plain,
                                       command["type"].asInt())
                : -1;
    Json::Value reply = certificateReply(command, result);
    reply["plain"] = plain;
    output = sgWriteCompact(reply);
    return result;
}

// Logs in to the selected certificate's token with the given PIN; no new PIN is set here. The
// result of login() becomes the reply's "code".
int QVSMLib::setPin(Json::Value command, std::string& output) {
    int result = kResultNotRun;
    // -1 stands for "no count known", so the reply can tell it from 0 tries left.
    long triesLeft = -1;
    // A reference, not a copy: the wipe below must reach the characters stored in `command`
    // itself. asString() would leave another copy behind.
    Json::Value& pinMember = command["pin"];
    if (command["pid"].isInt() && pinMember.isString() && m_selsmcert) {
        if (allowed([this] {
                return "log in to the token of the certificate \"" + subject() + "\"";
            })) {
            // The PIN goes from the request into a wiped buffer, and the
            // request's own copy is overwritten.
            const char* begin = nullptr;
            const char* end = nullptr;
            SecretText pin;
            // getString() gives pointers into the stored text without copying it. If the buffer
            // does not accept the PIN, login() is not called and the code stays kResultNotRun.
            if (pinMember.getString(&begin, &end) &&
                pin.assign(begin, static_cast<size_t>(end - begin)))
                result = static_cast<int>(m_selsmcert->login(pin.c_str(), triesLeft));
            // Done after the login attempt whatever came of it. `begin` is still null if no text
            // was obtained.
            if (begin) OPENSSL_cleanse(const_cast<char*>(begin), static_cast<size_t>(end - begin));
        } else {
            result = kResultFailed;
        }
    }
    Json::Value reply = certificateReply(command, result);
    // "retry" appears only after a failure with a known count: 0 is reported, -1 is left out, and
    // a successful login never has it.
    if (result != kResultOk && triesLeft >= 0) reply["retry"] = static_cast<Json::Int>(triesLeft);
    output = sgWriteCompact(reply);
    return result;
}
