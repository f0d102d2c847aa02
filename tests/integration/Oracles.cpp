#include "Oracles.h"

#include "Command.h"
#include "Crypto.h"
#include "TempDir.h"
#include "codec/OsslPtr.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace oracle {

namespace {
using testsupport::certPublicKey;
using testsupport::PkeyPtr;
using testsupport::rawToDer;
using testsupport::readFile;
using testsupport::run;
using testsupport::writeFile;

// One DER element: tag, and where its contents start and end.
struct Tlv {
    unsigned char tag = 0;
    size_t start = 0, end = 0;
};

bool readTlv(const std::string& d, size_t at, size_t limit, Tlv& out) {
    if (at + 2 > limit) return false;
    out.tag = static_cast<unsigned char>(d[at]);
    size_t len = static_cast<unsigned char>(d[at + 1]);
    size_t pos = at + 2;
    if (len & 0x80) {
        size_t n = len & 0x7F;
        if (n == 0 || n > 4 || pos + n > limit) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(d[pos + i]);
        pos += n;
    }
    if (pos + len > limit) return false;
    out.start = pos;
    out.end = pos + len;
    return true;
}

std::vector<Tlv> children(const std::string& d, const Tlv& parent) {
    std::vector<Tlv> out;
    for (size_t at = parent.start; at < parent.end;) {
        Tlv t;
        if (!readTlv(d, at, parent.end, t)) return {};
        out.push_back(t);
        at = t.end;
    }
    return out;
}
}  // namespace

bool cmsVerify(const std::string& dir, const std::string& der, const std::string& content,
               bool detached) {
    writeFile(dir + "/sig.der", der);
    writeFile(dir + "/content.bin", content);
    std::string cmd = "openssl cms -verify -inform DER -binary -noverify -in " + dir +
                      "/sig.der -out " + dir + "/verified.bin";
    if (detached) cmd += " -content " + dir + "/content.bin";
    std::string out;
    if (run(cmd, &out) != 0) return false;
    return readFile(dir + "/verified.bin") == content;
}

bool sm2VerifyMessage(const std::string& certDer, const std::string& msg, const std::string& raw) {
    PkeyPtr key = certPublicKey(certDer);
    std::string der = rawToDer(raw);
    if (!key || der.empty()) return false;
    ScopedEvpMdCtx md;
    OsslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    static const char id[] = "1234567812345678";
    if (EVP_PKEY_CTX_set1_id(pctx.get(), id, 16) <= 0) return false;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_get_digestbyname("SM3"), nullptr, key.get()) !=
        1)
        return false;
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            der.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

bool sm2VerifyCli(const std::string& dir, const std::string& certDer, const std::string& msg,
                  const std::string& raw) {
    std::string der = rawToDer(raw);
    if (der.empty()) return false;
    writeFile(dir + "/sm2cert.der", certDer);
    writeFile(dir + "/sm2msg.bin", msg);
    writeFile(dir + "/sm2sig.der", der);
    if (run("openssl x509 -inform DER -in " + dir + "/sm2cert.der -pubkey -noout -out " + dir +
            "/sm2pub.pem") != 0)
        return false;
    std::string out;
    return run("openssl pkeyutl -verify -pubin -inkey " + dir +
                   "/sm2pub.pem -rawin -digest sm3 -in " + dir + "/sm2msg.bin -sigfile " + dir +
                   "/sm2sig.der -pkeyopt distid:1234567812345678",
               &out) == 0 &&
           out.find("Signature Verified Successfully") != std::string::npos;
}

bool sm2VerifyDigest(const std::string& certDer, const std::string& e, const std::string& raw) {
    PkeyPtr key = certPublicKey(certDer);
    std::string der = rawToDer(raw);
    if (!key || der.empty()) return false;
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    return EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()),
                           der.size(), reinterpret_cast<const unsigned char*>(e.data()),
                           e.size()) == 1;
}

bool rsaVerify(const std::string& certDer, const char* mdName, const std::string& msg,
               const std::string& sig) {
    PkeyPtr key = certPublicKey(certDer);
    if (!key) return false;
    ScopedEvpMdCtx md;
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_get_digestbyname(mdName), nullptr, key.get()) !=
        1)
        return false;
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

std::string digest(const char* name, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(name), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sm3(const std::string& data) { return digest("SM3", data); }

std::string rsaDigestSignatureFault(const std::string& dir, const std::string& certDer,
                                    const std::string& alg, const std::string& form,
                                    const std::string& message, const std::string& signed_) {
    std::string out;
    if (form == "cms") {
        if (!cmsVerify(dir, signed_, message, true)) return "openssl cms -verify refuses it";
        if (cmsVerify(dir, signed_, message + "x", true)) return "it verifies over another message";
        // The signer's digestAlgorithm, as openssl prints the structure.
        writeFile(dir + "/sig.der", signed_);
        if (run("openssl cms -cmsout -print -inform DER -in " + dir + "/sig.der", &out) != 0)
            return "openssl cannot print it";
        const size_t at = out.find("digestAlgorithm: ");
        const size_t name = out.find("algorithm: ", at + 17);
        if (at == std::string::npos || name == std::string::npos) return "no signer's digest";
        if (out.compare(name + 11, alg.size() + 1, alg + " ") != 0)
            return "the signer's digest is not " + alg + ": " + out.substr(name, 40);
        return std::string();
    }
    PkeyPtr key = certPublicKey(certDer);
    if (!key) return "no public key in the certificate";
    if (signed_.size() != size_t(EVP_PKEY_get_size(key.get())))
        return "a signature of " + std::to_string(signed_.size()) + " bytes";
    writeFile(dir + "/cert.der", certDer);
    writeFile(dir + "/bare.sig", signed_);
    if (run("openssl x509 -inform DER -in " + dir + "/cert.der -pubkey -noout -out " + dir +
                "/pub.pem",
            &out) != 0)
        return "openssl cannot read the certificate";
    const std::string pkeyutl = "openssl pkeyutl -verify -pubin -inkey " + dir +
                                "/pub.pem -pkeyopt digest:" + alg + " -sigfile " + dir +
                                "/bare.sig -in " + dir + "/digest.bin";
    writeFile(dir + "/digest.bin", digest(alg.c_str(), message));
    if (run(pkeyutl, &out) != 0) return "openssl pkeyutl -verify refuses it: " + out;
    writeFile(dir + "/digest.bin", digest(alg.c_str(), message + "x"));
    if (run(pkeyutl, &out) == 0) return "it verifies over another digest";
    return std::string();
}

bool sm2SignedDataParts(const std::string& der, std::string& signature, std::string& content) {
    // ContentInfo { type, [0] { SignedData { version, digestAlgorithms,
    // contentInfo { type, [0] { OCTET STRING } }?, [0] certificates,
    // signerInfos { SignerInfo { ..., encryptedDigest } } } } }
    Tlv top;
    if (!readTlv(der, 0, der.size(), top) || top.tag != 0x30) return false;
    auto ci = children(der, top);
    if (ci.size() != 2 || ci[1].tag != 0xA0) return false;
    auto inner = children(der, ci[1]);
    if (inner.size() != 1 || inner[0].tag != 0x30) return false;
    auto sd = children(der, inner[0]);
    if (sd.size() < 4 || sd[2].tag != 0x30) return false;
    content.clear();
    auto contentInfo = children(der, sd[2]);
    if (contentInfo.size() == 2 && contentInfo[1].tag == 0xA0) {
        auto octets = children(der, contentInfo[1]);
        if (octets.size() != 1 || octets[0].tag != 0x04) return false;
        content = der.substr(octets[0].start, octets[0].end - octets[0].start);
    }
    const Tlv& signers = sd.back();
    if (signers.tag != 0x31) return false;
    auto infos = children(der, signers);
    if (infos.size() != 1) return false;
    auto si = children(der, infos[0]);
    if (si.empty() || si.back().tag != 0x04) return false;
    signature = der.substr(si.back().start, si.back().end - si.back().start);
    return true;
}

bool unwrapMakerText(const std::string& text, std::string& msg, std::string& sig) {
    const std::string prefix = "UD65001:";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    auto number = [&text, &at](size_t& out) {
        if (at + 8 > text.size()) return false;
        std::string digits = text.substr(at, 8);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoul(digits);
        at += 8;
        return true;
    };
    size_t msgLen, hexLen;
    if (!number(msgLen) || at + msgLen > text.size()) return false;
    msg = text.substr(at, msgLen);
    at += msgLen;
    if (!number(hexLen) || at + hexLen != text.size() || hexLen % 2) return false;
    std::string hex = text.substr(at);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    sig.clear();
    for (size_t i = 0; i < hex.size(); i += 2)
        sig += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return true;
}

}  // namespace oracle
