// The signing road from page to SKF token and back, through the real
// service: the software token loaded by absolute path, every signature
// checked by OpenSSL.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "Command.h"
#include "Crypto.h"
#include "JsonText.h"
#include "Oracles.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"
#include "TempDir.h"

using namespace testsupport;

namespace {
const std::string kLib = SOFTSKF_LIB;
const std::string kMsg = "hello, sealgate";

std::string serialHex(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return out;
}

// A token directory and a service that uses it.
class TokenService : public RunningService {
public:
    explicit TokenService(const std::string& script = "demo", int maxSessions = 0) {
        if (script == "demo") soft.demo();
        else soft.script(script);
        Json::Value patch(Json::objectValue);
        // The demo token's user PIN is empty, and the token wants it presented.
        if (script == "demo") patch["pin"]["present_empty"] = true;
        if (maxSessions > 0) patch["sessions"]["max"] = maxSessions;
        start(compact(patch), {{"SOFTSKF_DIR", token}});
    }

    // One command in the session `id`, by POST or by encrypted GET.
    Json::Value call(const std::string& id, const std::string& data, bool viaGet = false) {
        return viaGet ? get(id, data) : post(id, data);
    }

    std::string admin(const std::string& args) { return soft.admin(args).out; }

    SoftToken soft;
    std::string token = soft.dir();
};

const std::string kLoad = getProvider(kLib, 3);
}  // namespace

class SkfRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_token = new TokenService;
        ASSERT_TRUE(s_token->started) << s_token->service.output();
    }
    static void TearDownTestSuite() { delete s_token; }

    // Loads the library in a session, lists everything, selects `certid`.
    static void select(const std::string& id, int certid, bool viaGet = false) {
        Json::Value r = s_token->call(id, kLoad, viaGet);
        ASSERT_EQ(r["pid"].asInt(), 0) << r;
        r = s_token->call(id, listCerts(0), viaGet);
        ASSERT_EQ(r["certnumber"].asInt(), 3) << r;
        r = s_token->call(id, selectCert(0, 1, certid), viaGet);
        ASSERT_EQ(r["code"].asInt(), 0) << r;
    }

    static Json::Value sign(const std::string& id, unsigned flags, bool viaGet = false) {
        return s_token->call(id, testsupport::sign(0, kMsg, static_cast<int>(flags)), viaGet);
    }

    static Json::Value verify(const std::string& id, unsigned flags, const std::string& sig,
                              bool withMsg) {
        const int f = static_cast<int>(flags);
        return s_token->call(
            id, withMsg ? testsupport::verify(0, sig, f, kMsg) : testsupport::verify(0, sig, f));
    }

    static std::string certOf(const std::string& id) {
        return unbase64(s_token->call(id, getCert(0))["certinfo"]["pub"].asString());
    }

    static TokenService* s_token;
};
TokenService* SkfRoad::s_token = nullptr;

TEST_F(SkfRoad, ProvidersAreLoadedOnceAndNumberedPerSession) {
    EXPECT_EQ(compact(s_token->call("n1", kLoad)), R"({"code":0,"pcode":0,"pid":0})");
    EXPECT_EQ(compact(s_token->call("n1", kLoad)),
              R"({"code":6,"pcode":0,"pid":0})");  // reset, same id
    EXPECT_EQ(compact(s_token->call("n2", kLoad)),
              R"({"code":0,"pcode":0,"pid":0})");  // its own first id
    EXPECT_EQ(compact(s_token->call("n1", R"({"pcode":0,"name":"/no/such/lib.so","type":3})")),
              R"({"code":2,"pcode":0,"pid":-1})");
    // A bare name is looked for in the token folder (the test's own, empty at first).
    const std::string bare = R"({"pcode":0,"name":"libsoftskf.so","type":3})";
    EXPECT_EQ(compact(s_token->call("n1", bare)), R"({"code":2,"pcode":0,"pid":-1})");
    ASSERT_EQ(symlink(kLib.c_str(), s_token->dir.path("tokens/libsoftskf.so").c_str()), 0);
    EXPECT_EQ(compact(s_token->call("n1", bare)), R"({"code":0,"pcode":0,"pid":1})");
    EXPECT_EQ(compact(s_token->call("n1", R"({"pcode":0,"name":"x","type":"3"})")),
              R"({"code":-2,"pcode":0,"pid":-1})");
    EXPECT_EQ(compact(s_token->call("n1", R"({"pcode":0,"name":")" + kLib + R"(","type":9})")),
              R"({"code":6,"pcode":0,"pid":0})");  // the registered provider, type unchanged
    // A provider number the session does not hold.
    EXPECT_EQ(compact(s_token->call("n1", R"({"pcode":5,"pid":3,"query":{}})")),
              R"({"certnumber":0,"code":-2,"pcode":5,"pid":3})");
}

TEST_F(SkfRoad, ListsAndQueries) {
    ASSERT_EQ(s_token->call("q", kLoad)["pid"].asInt(), 0);
    Json::Value all = s_token->call("q", listCerts(0));
    ASSERT_EQ(all["certnumber"].asInt(), 3) << all;
    const char* names[] = {"softskf demo RSA signer", "softskf demo SM2 signer",
                           "softskf demo SM2 dual"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all["certlist"][i]["certid"].asInt(), i);
        EXPECT_EQ(all["certlist"][i]["name"].asString(), names[i]);
    }
    std::string rsaCert = unbase64(all["certlist"][0]["pub"].asString());
    ASSERT_FALSE(rsaCert.empty());
    std::string sn = serialHex(rsaCert);
    std::string snQuery = "000";
    for (char c : sn) snQuery += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case {
        std::string query;
        int count;
    };
    const Case cases[] = {
        {R"({"cn":"SOFTSKF DEMO SM2 SIGNER"})", 1},
        {R"({"CN":"softskf demo"})", 0},  // whole-string equality only
        {R"({"cn":"softskf demo rsa signer","CN":"softskf demo sm2 dual"})", 1},
        {R"({"c":"US"})", 3},  // the country never narrows an SKF list
        {R"({"o":"SEALGATE SOFTSKF"})", 3},
        {R"({"subject":"anything"})", 0},
        {R"({"sn":")" + snQuery + "\"}", 1},
        {R"({"sn":"0"})", 0},  // only zeros match only a zero serial
        {R"({"sn":"00"})", 0},
    };
    for (const auto& c : cases) {
        Json::Value r = s_token->call("q", R"({"pcode":5,"pid":0,"query":)" + c.query + "}");
        EXPECT_EQ(r["certnumber"].asInt(), c.count) << c.query << " " << r;
        EXPECT_EQ(r.isMember("certlist"), c.count > 0) << c.query;
    }
    Json::Value bySn =
        s_token->call("q", R"({"pcode":5,"pid":0,"query":{"SN":")" + snQuery + "\"}}");
    EXPECT_EQ(bySn["certlist"][0]["name"].asString(), names[0]);
    Json::Value dual = s_token->call(
        "q",
        R"({"pcode":5,"pid":0,"query":{"cn":"softskf demo rsa signer","CN":"softskf demo sm2 dual"}})");
    EXPECT_EQ(dual["certlist"][0]["name"].asString(), names[2]);
}

TEST_F(SkfRoad, SelectionNumbers) {
    struct Case {
        int certid;
        int code;
        std::string cn;
    };
    const Case cases[] = {
        {-1, 0, "softskf demo RSA signer"}, {0, 0, "softskf demo RSA signer"},
        {1, 0, "softskf demo RSA signer"},  {2, 0, "softskf demo SM2 signer"},
        {3, 0, "softskf demo SM2 dual"},    {4, -2, ""},
    };
    ASSERT_EQ(s_token->call("sel", kLoad)["pid"].asInt(), 0);
    ASSERT_EQ(s_token->call("sel", listCerts(0))["certnumber"].asInt(), 3);
    for (const auto& c : cases) {
        Json::Value r = s_token->call("sel", selectCert(0, 1, c.certid));
        EXPECT_EQ(r["code"].asInt(), c.code) << c.certid;
        Json::Value info = s_token->call("sel", getCert(0));
        EXPECT_EQ(info["certinfo"]["cn"].asString(), c.cn) << c.certid;
        EXPECT_EQ(info["code"].asInt(), c.code == 0 ? 1 : -2) << c.certid;
    }
    // Without "certid": -1 is passed and echoed as null.
    EXPECT_EQ(compact(s_token->call("sel", R"({"pcode":6,"pid":0,"type":1})")),
              R"({"certid":null,"code":0,"pcode":6,"pid":0})");
}

TEST_F(SkfRoad, RsaSignaturesVerifyWithOpenssl) {
    select("rsa", 0);
    const std::string cert = certOf("rsa");
    ASSERT_FALSE(cert.empty());
    const std::string& tmp = s_token->dir.path();

    struct Case {
        unsigned flags;
        const char* check;
        const char* md;
    };
    // The plain call hands the data to SKF_RSASignData, which hashes it with
    // the token's own digest (SHA-1 on this token); the maker calls are told
    // the digest of the flags.
    const Case sha1Token[] = {
        {0, "attached", nullptr},
        {16, "detached", nullptr},
        {32, "bare", "SHA1"},
        {32 + 0x4000, "bare", "SHA1"},
        {38 + 0x4000, "bare", "SHA256"},
        {38 + 0x8000, "bare", "SHA256"},
        {35 + 0x8000, "bare", "MD5"},
        {32 + 0x10000, "maker", "SHA1"},
        {6 + 0x8000, "attached", nullptr},
    };
    const Case sha256Token[] = {
        {6, "attached", nullptr},
        {22, "detached", nullptr},
        {38, "bare", "SHA256"},
        {6 + 0x2000, "attached", nullptr},  // 0x2000 means nothing on the RSA road
    };
    auto run = [&](const Case& c) {
        Json::Value r = sign("rsa", c.flags);
        ASSERT_EQ(r["code"].asInt(), 0) << c.flags << " " << r;
        std::string sig = unbase64(r["signed"].asString());
        std::string check = c.check;
        if (check == "attached") {
            EXPECT_TRUE(oracle::cmsVerify(tmp, sig, kMsg, false)) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags, sig, false)["verify"].asInt(), 1) << c.flags;
        } else if (check == "detached") {
            EXPECT_TRUE(oracle::cmsVerify(tmp, sig, kMsg, true)) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags, sig, true)["verify"].asInt(), 1) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags, sig, false)["verify"].asInt(), 0)
                << c.flags;  // no "msg": empty data
        } else if (check == "bare") {
            EXPECT_TRUE(oracle::rsaVerify(cert, c.md, kMsg, sig)) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags & 0xFF, sig, true)["verify"].asInt(), 1) << c.flags;
        } else {
            std::string msg, raw;
            ASSERT_TRUE(oracle::unwrapMakerText(sig, msg, raw)) << sig;
            EXPECT_EQ(msg, kMsg);
            EXPECT_TRUE(oracle::rsaVerify(cert, c.md, kMsg, raw)) << c.flags;
        }
    };
    for (const auto& c : sha1Token) run(c);
    s_token->admin("set rsa-digest sha256");
    for (const auto& c : sha256Token) run(c);
    s_token->admin("set rsa-digest sha1");
    // A tampered signature does not verify.
    std::string sig = unbase64(sign("rsa", 32)["signed"].asString());
    sig[10] ^= 1;
    EXPECT_EQ(compact(verify("rsa", 32, sig, true)), R"({"ccode":2,"code":3,"pid":0,"verify":0})");
}

// Detached signed data with signed attributes made by another tool
// (`openssl cms -sign -cades`) verifies through the verify command with its
// message, and not with another.
TEST_F(SkfRoad, VerifiesOpenSslSignedDataWithSignedAttributes) {
    select("cades", 1);
    TempDir tmp;
    const std::string key = tmp.path("k.pem"), cert = tmp.path("c.pem"), sig = tmp.path("s.der");
    const std::string msg = tmp.write("m", kMsg);
    CommandResult made = runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Other -days 1 -keyout " + key +
        " -out " + cert + " && openssl cms -sign -cades -md sha256 -binary -outform DER -in " +
        msg + " -signer " + cert + " -inkey " + key + " -out " + sig + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string der = readFile(sig);
    EXPECT_EQ(compact(verify("cades", 16 | 6, der, true)),
              R"({"ccode":2,"code":0,"pid":0,"verify":1})");
    EXPECT_EQ(compact(s_token->call("cades", testsupport::verify(0, der, 16 | 6, "other text"))),
              R"({"ccode":2,"code":3,"pid":0,"verify":0})");

    // The same by the message's digest, "digest" and "alg" in place of "msg".
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(kMsg.data()), kMsg.size(), md);
    const std::string digest(reinterpret_cast<char*>(md), sizeof md);
    auto byDigest = [&](const std::string& d, const char* alg) {
        return compact(s_token->call("cades", R"({"ccode":2,"pid":0,"flags":22,"signed":")" +
                                                  base64(der) + R"(","digest":")" + base64(d) +
                                                  R"(","alg":")" + alg + R"("})"));
    };
    EXPECT_EQ(byDigest(digest, "sha256"), R"({"ccode":2,"code":0,"pid":0,"verify":1})");
    EXPECT_EQ(byDigest(std::string(32, 'x'), "sha256"),
              R"({"ccode":2,"code":3,"pid":0,"verify":0})");
    EXPECT_EQ(byDigest(digest, "sha1"), R"({"ccode":2,"code":-2,"pid":0,"verify":0})");  // length
    EXPECT_EQ(byDigest(digest, "md4"), R"({"ccode":2,"code":-2,"pid":0,"verify":0})");
    // A bare SM2 signature covers SM3(Z || message): not by digest.
    select("cades-sm2", 2);
    EXPECT_EQ(compact(s_token->call("cades-sm2",
                                    R"({"ccode":2,"pid":0,"flags":37,"signed":"AA==","digest":")" +
                                        base64(digest) + R"(","alg":"sm3"})")),
              R"({"ccode":2,"code":-2,"pid":0,"verify":0})");
}

namespace {
// The signed attributes of the first signer of SM2 signed data, as the SET
// OF that its signature covers, found by the openssl command line; empty
// when there are none.
std::string sm2SignedAttributes(const std::string& der) {
    TempDir tmp;
    CommandResult parsed = runCommand("openssl asn1parse -inform DER -in " + tmp.write("p7", der));
    std::istringstream lines(parsed.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "  offset:d=5  hl=2 l= 105 cons: cont [ 0 ]": the signer's [0] field.
        if (line.find("d=5") == std::string::npos || line.find("cont [ 0 ]") == std::string::npos)
            continue;
        const size_t offset = std::stoul(line), hl = std::stoul(line.substr(line.find("hl=") + 3));
        const size_t l = std::stoul(line.substr(line.find(" l=") + 3));
        std::string attributes = der.substr(offset, hl + l);
        attributes[0] = '\x31';  // [0] IMPLICIT becomes the SET OF it stands for
        return attributes;
    }
    return std::string();
}
}  // namespace

// A document signed by its digest ("ccode" 6), RSA: detached signed data
// whose signed attributes bind the page's digest, or the bare signature,
// for every SHA digest; checked by the openssl command line, by the verify
// command by digest, and refused when the digest does not fit.
TEST_F(SkfRoad, SignsADocumentByItsDigest) {
    auto signDigest = [](const std::string& id, const std::string& digest, const char* alg,
                         const char* extra = "") {
        return s_token->call(id, R"({"ccode":6,"pid":0,"digest":")" + base64(digest) +
                                     R"(","alg":")" + alg + "\"" + extra + "}");
    };
    const std::string sha256 = oracle::digest("SHA256", kMsg);
    TempDir tmp;

    select("digest-rsa", 1);
    const std::string cert = certOf("digest-rsa");
    // The token's own signing call hashes with SHA-1 here; the service
    // hashes and the token signs the DigestInfo, whatever the digest.
    s_token->admin("set rsa-digest sha1");
    for (const char* alg : {"sha256", "sha384", "sha512", "sha1"})
        for (const char* form : {"cms", "raw"}) {
            SCOPED_TRACE(std::string(alg) + " " + form);
            const std::string digest = oracle::digest(alg, kMsg);
            Json::Value r = signDigest("digest-rsa", digest, alg,
                                       form == std::string("raw") ? R"(,"form":"raw")" : "");
            ASSERT_EQ(r["code"].asInt(), 0) << r;
            EXPECT_EQ(r.getMemberNames(),
                      (std::vector<std::string>{"ccode", "code", "pid", "signed"}));
            const std::string der = unbase64(r["signed"].asString());
            EXPECT_EQ(oracle::rsaDigestSignatureFault(tmp.path(), cert, alg, form, kMsg, der), "");
            if (form == std::string("cms")) {
                EXPECT_EQ(compact(s_token->call(
                              "digest-rsa", R"({"ccode":2,"pid":0,"flags":16,"signed":")" +
                                                base64(der) + R"(","digest":")" + base64(digest) +
                                                R"(","alg":")" + alg + R"("})")),
                          R"({"ccode":2,"code":0,"pid":0,"verify":1})");
            }
        }
    // A container whose key is no longer its certificate's: what the token
    // signs is checked against the certificate before it is answered.
    const std::string keyFile =
        s_token->token + "/devices/softskf0/apps/SEALGATE/containers/RSA-SIGN/sign.key";
    const std::string key = readFile(keyFile);
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + keyFile),
              0);
    for (const char* form : {R"(,"form":"cms")", R"(,"form":"raw")"})
        EXPECT_EQ(compact(signDigest("digest-rsa", sha256, "sha256", form)),
                  R"({"ccode":6,"code":-1,"pid":0,"signed":""})")
            << form;
    writeFile(keyFile, key);
    // Digests that do not fit, forms not offered, members missing.
    const std::vector<std::pair<Json::Value, const char*>> refused = {
        {signDigest("digest-rsa", sha256.substr(1), "sha256"), "short digest"},
        {signDigest("digest-rsa", sha256, "sha384"), "SHA-256 bytes named SHA-384"},
        {signDigest("digest-rsa", sha256 + sha256, "sha384", R"(,"form":"raw")"), "long, raw"},
        {signDigest("digest-rsa", sha256, "md5"), "unknown alg"},
        {signDigest("digest-rsa", sha256, "sm3"), "SM3 with an RSA key"},
        {signDigest("digest-rsa", sha256, "sha256", R"(,"form":"pem")"), "unknown form"},
        {signDigest("digest-rsa", sha256, "sha256", R"(,"form":1)"), "form of another type"},
        {s_token->call("digest-rsa", R"({"ccode":6,"pid":0,"alg":"sha256"})"), "no digest"},
        {signDigest("digest-none", sha256, "sha256"), "nothing selected"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(compact(c.first), R"({"ccode":6,"code":-2,"pid":0,"signed":""})") << c.second;

    select("digest-sm2", 2);
    const std::string sm3 = oracle::sm3(kMsg);
    Json::Value r = signDigest("digest-sm2", sm3, "sm3");
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    const std::string sm2 = unbase64(r["signed"].asString());
    std::string raw, content;
    ASSERT_TRUE(oracle::sm2SignedDataParts(sm2, raw, content));
    EXPECT_TRUE(content.empty());
    const std::string attributes = sm2SignedAttributes(sm2);
    ASSERT_FALSE(attributes.empty());
    EXPECT_NE(attributes.find(sm3), std::string::npos);  // messageDigest
    EXPECT_TRUE(oracle::sm2VerifyMessage(certOf("digest-sm2"), attributes, raw));
    EXPECT_EQ(compact(verify("digest-sm2", 16 | 5, sm2, true)),
              R"({"ccode":2,"code":0,"pid":0,"verify":1})");
    EXPECT_EQ(compact(s_token->call("digest-sm2", R"({"ccode":2,"pid":0,"flags":21,"signed":")" +
                                                      base64(sm2) + R"(","digest":")" +
                                                      base64(sm3) + R"(","alg":"sm3"})")),
              R"({"ccode":2,"code":0,"pid":0,"verify":1})");
    // SM2 signs SM3(Z || message): no bare form, and no other digest.
    const std::vector<std::pair<Json::Value, const char*>> sm2Refused = {
        {signDigest("digest-sm2", sm3, "sm3", R"(,"form":"raw")"), "raw"},
        {signDigest("digest-sm2", sha256, "sha256"), "sha256"},
        {signDigest("digest-sm2", oracle::digest("SHA384", kMsg), "sha384"), "sha384"},
        {signDigest("digest-sm2", oracle::digest("SHA1", kMsg), "sha1"), "sha1"},
        {signDigest("digest-sm2", sm3.substr(2), "sm3"), "short SM3"},
    };
    for (const auto& c : sm2Refused)
        EXPECT_EQ(compact(c.first), R"({"ccode":6,"code":-2,"pid":0,"signed":""})") << c.second;
}

TEST_F(SkfRoad, Sm2SignaturesVerifyWithOpenssl) {
    select("sm2", 2);
    const std::string cert = certOf("sm2");
    ASSERT_FALSE(cert.empty());

    // Attached and detached SM2 signed data: OpenSSL checks the signer's signature.
    for (unsigned flags : {5u, 21u, 5u + 0x2000, 5u + 0x8000}) {
        Json::Value r = sign("sm2", flags);
        ASSERT_EQ(r["code"].asInt(), 0) << flags << " " << r;
        std::string der = unbase64(r["signed"].asString()), raw, content;
        ASSERT_TRUE(oracle::sm2SignedDataParts(der, raw, content)) << flags;
        bool detached = (flags & 0xF0) == 16;
        EXPECT_EQ(content, detached ? "" : kMsg) << flags;
        EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw)) << flags;
        EXPECT_EQ(verify("sm2", flags & 0xFF, der, detached)["verify"].asInt(), 1) << flags;
    }

    // A fresh selection whose first use needs the certificate itself: the
    // shared back end was left on another container by the list.
    std::string attached = unbase64(sign("sm2", 5)["signed"].asString());
    select("sm2-verify-first", 2);
    EXPECT_EQ(verify("sm2-verify-first", 5, attached, false)["verify"].asInt(), 1);

    // Bare signatures: with Z for the data calls, over plain SM3 for the hash handle.
    Json::Value r = sign("sm2", 37);
    std::string raw = unbase64(r["signed"].asString());
    ASSERT_EQ(raw.size(), 64u) << r;
    EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw));
    EXPECT_EQ(verify("sm2", 37, raw, true)["verify"].asInt(), 1);
    raw[5] ^= 1;
    EXPECT_EQ(verify("sm2", 37, raw, true)["verify"].asInt(), 0);

    raw = unbase64(sign("sm2", 37 + 0x4000)["signed"].asString());
    EXPECT_TRUE(oracle::sm2VerifyDigest(cert, oracle::sm3(kMsg), raw));

    std::string text = unbase64(sign("sm2", 37 + 0x10000)["signed"].asString()), msg;
    ASSERT_TRUE(oracle::unwrapMakerText(text, msg, raw)) << text;
    EXPECT_EQ(msg, kMsg);
    EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw));

    // 0x2000 is tested first.
    raw = unbase64(sign("sm2", 37 + 0x2000 + 0x10000)["signed"].asString());
    EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw));
}

TEST_F(SkfRoad, SignedDataCarriesTheCertificateOfTheContainerThatSigned) {
    Json::Value all;
    select("cross", 0);  // the RSA signer
    all = s_token->call("cross", listCerts(0));
    ASSERT_EQ(s_token->call("cross", selectCert(0, 1, 0))["code"].asInt(), 0);
    const std::string rsaCert = unbase64(all["certlist"][0]["pub"].asString());
    const std::string sm2Cert = unbase64(all["certlist"][1]["pub"].asString());
    auto holds = [](const std::string& der, const std::string& cert) {
        return der.find(cert) != std::string::npos;
    };

    // SM3 flags on the RSA certificate: the SM2 container signs, and its
    // certificate is the one packed; a second signature works the same way.
    for (int round = 0; round < 2; ++round) {
        Json::Value r = sign("cross", 5);
        ASSERT_EQ(r["code"].asInt(), 0) << round << " " << r;
        std::string der = unbase64(r["signed"].asString()), raw, content;
        ASSERT_TRUE(oracle::sm2SignedDataParts(der, raw, content));
        EXPECT_TRUE(holds(der, sm2Cert) && !holds(der, rsaCert)) << round;
        EXPECT_TRUE(oracle::sm2VerifyMessage(sm2Cert, kMsg, raw)) << round;
    }
    // Its own algorithm again, then its information: all from its own container.
    Json::Value r = sign("cross", 0);
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    EXPECT_TRUE(
        oracle::cmsVerify(s_token->dir.path(), unbase64(r["signed"].asString()), kMsg, false));
    EXPECT_TRUE(holds(unbase64(r["signed"].asString()), rsaCert));
    Json::Value info = s_token->call("cross", getCert(0));
    EXPECT_EQ(info["certinfo"]["cn"].asString(), "softskf demo RSA signer");
    EXPECT_EQ(unbase64(info["certinfo"]["pub"].asString()), rsaCert);

    // SHA-1 flags on the SM2 certificate: PKCS #7 with the RSA certificate, which OpenSSL accepts.
    ASSERT_EQ(s_token->call("cross", selectCert(0, 1, 2))["code"].asInt(), 0);
    for (unsigned flags : {0u, 16u}) {
        r = sign("cross", flags);
        ASSERT_EQ(r["code"].asInt(), 0) << flags << " " << r;
        std::string der = unbase64(r["signed"].asString());
        EXPECT_TRUE(oracle::cmsVerify(s_token->dir.path(), der, kMsg, flags == 16)) << flags;
        EXPECT_TRUE(holds(der, rsaCert) && !holds(der, sm2Cert)) << flags;
    }
    r = sign("cross", 5);
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    EXPECT_TRUE(holds(unbase64(r["signed"].asString()), sm2Cert));

    // Every selection number reports the record and the text of one certificate.
    for (int certid : {0, 1, 2, 3}) {
        ASSERT_EQ(s_token->call("cross", selectCert(0, 1, certid))["code"].asInt(), 0);
        info = s_token->call("cross", getCert(0));
        const int entry = certid <= 1 ? 0 : certid - 1;
        EXPECT_EQ(info["certinfo"]["pub"], all["certlist"][entry]["pub"]) << certid;
        EXPECT_EQ(info["certinfo"]["cn"], all["certlist"][entry]["name"]) << certid;
    }
}

TEST_F(SkfRoad, SignedDataThatDoesNotVerifyIsRefused) {
    select("refuse", 0);
    // The plain call hashes with the token's SHA-1 whatever the flags say:
    // signed data naming SHA-256 or MD5 would not verify, and is refused.
    for (unsigned flags : {6u, 22u, 3u}) {
        EXPECT_EQ(compact(sign("refuse", flags)), R"({"ccode":1,"code":-1,"pid":0,"signed":""})")
            << flags;
    }
    const std::string log = s_token->service.output();
    EXPECT_NE(log.find("sign with flags 0x6 refused"), std::string::npos) << log;
    EXPECT_NE(log.find("the token hashed the data with SHA-1"), std::string::npos) << log;
    // Bare signatures are the page's to interpret.
    Json::Value bare = sign("refuse", 38);
    EXPECT_EQ(bare["code"].asInt(), 0) << bare;
    EXPECT_TRUE(
        oracle::rsaVerify(certOf("refuse"), "SHA1", kMsg, unbase64(bare["signed"].asString())));
    // Once the token hashes with what the flags name, the same request signs.
    s_token->admin("set rsa-digest sha256");
    Json::Value ok = sign("refuse", 6);
    s_token->admin("set rsa-digest sha1");
    ASSERT_EQ(ok["code"].asInt(), 0) << ok;
    EXPECT_TRUE(
        oracle::cmsVerify(s_token->dir.path(), unbase64(ok["signed"].asString()), kMsg, false));
}

TEST_F(SkfRoad, Md4SignedDataVerifies) {
    // PKCS #7 with MD4 made by the openssl command line (legacy provider),
    // signed by the token's test authority: verification uses the packed
    // certificate, whichever certificate is selected.
    select("md4", 0);
    const std::string& tmp = s_token->dir.path();
    writeFile(tmp + "/md4.txt", kMsg);
    std::string out;
    ASSERT_EQ(
        run("openssl cms -sign -provider legacy -provider default -md md4 -noattr -binary -nodetach"
            " -signer " +
                s_token->token + "/ca/rsa.cer -inkey " + s_token->token + "/ca/rsa.key -in " + tmp +
                "/md4.txt -outform DER -out " + tmp + "/md4.p7",
            &out),
        0)
        << out;
    std::string der = readFile(tmp + "/md4.p7");
    EXPECT_EQ(verify("md4", 2, der, false)["verify"].asInt(), 1);
    der[der.size() - 10] ^= 1;  // inside the signature
    EXPECT_EQ(verify("md4", 2, der, false)["verify"].asInt(), 0);
}

TEST_F(SkfRoad, PageSequenceByEncryptedGet) {
    select("get", 0, true);
    Json::Value r = sign("get", 0, true);
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    std::string der = unbase64(r["signed"].asString());
    EXPECT_TRUE(oracle::cmsVerify(s_token->dir.path(), der, kMsg, false));
    Json::Value v = s_token->call(
        "get", R"({"ccode":2,"pid":0,"signed":")" + base64(der) + R"(","flags":0})", true);
    EXPECT_EQ(v["verify"].asInt(), 1) << v;

    // Select the SM2 signer and sign in one request.
    r = s_token->call("get",
                      R"({"pcode":6,"pid":0,"type":1,"certid":2,"ccode":1,"sign":")" +
                          base64(kMsg) + R"(","flags":5})",
                      true);
    ASSERT_EQ(r["ccode"].asInt(), 1) << r;
    std::string raw, content;
    ASSERT_TRUE(oracle::sm2SignedDataParts(unbase64(r["signed"].asString()), raw, content));
    EXPECT_EQ(content, kMsg);
    const std::string cert = certOf("get");
    EXPECT_TRUE(oracle::sm2VerifyCli(s_token->dir.path(), cert, kMsg, raw));
    v = s_token->call(
        "get", R"({"ccode":2,"pid":0,"signed":")" + r["signed"].asString() + R"(","flags":5})",
        true);
    EXPECT_EQ(v["verify"].asInt(), 1) << v;
    r = sign("get", 37, true);
    raw = unbase64(r["signed"].asString());
    EXPECT_TRUE(oracle::sm2VerifyCli(s_token->dir.path(), cert, kMsg, raw));
    v = s_token->call("get",
                      R"({"ccode":2,"pid":0,"signed":")" + r["signed"].asString() +
                          R"(","flags":37,"msg":")" + base64(kMsg) + "\"}",
                      true);
    EXPECT_EQ(v["verify"].asInt(), 1) << v;
    raw[0] ^= 1;
    EXPECT_FALSE(oracle::sm2VerifyCli(s_token->dir.path(), cert, kMsg, raw));
}

TEST_F(SkfRoad, OtherProviderCommands) {
    select("misc", 0);
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":3,"pid":0,"certid":0})")),
              R"({"certid":0,"code":-1,"data":"","pcode":3,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":4,"pid":0,"certid":0})")),
              R"({"certid":0,"code":-1,"pcode":4,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":7,"pid":0,"type":1,"certid":5})")),
              R"({"certid":5,"devNmu":1,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":7,"pid":0})")), R"({"code":-1,"pid":7})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":8})")), R"({"code":-1,"pid":8})");
    // The demo token's PIN is empty: a wrong one costs a try, and says so.
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":5,"pid":0,"pin":"123456"})")),
              R"({"ccode":5,"code":167772196,"pid":0,"retry":9})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":5,"pid":0,"pin":""})")),
              R"({"ccode":5,"code":0,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":3,"pid":0,"plain":"abc","type":0})")),
              R"({"ccode":3,"cipher":"","code":4,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":1,"pid":5,"sign":"YWJj","flags":0})")),
              R"({"ccode":1,"code":-2,"pid":5,"signed":""})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":1,"pid":0,"sign":"","flags":0})")),
              R"({"ccode":1,"code":-2,"pid":0,"signed":""})");
    EXPECT_EQ(
        compact(s_token->call("misc", R"({"pcode":9,"pid":0,"name":")" + kLib + R"(","type":4})")),
        R"({"dev":-1})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":9,"pid":7})")), R"({"dev":-2})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":9})")), R"({"dev":0})");
    // The device probe replaces the back end; the earlier selection still signs.
    EXPECT_EQ(
        compact(s_token->call("misc", R"({"pcode":9,"pid":0,"name":")" + kLib + R"(","type":3})")),
        R"({"dev":0})");
    Json::Value r = sign("misc", 0);
    EXPECT_EQ(r["code"].asInt(), 0) << r;
    EXPECT_TRUE(
        oracle::cmsVerify(s_token->dir.path(), unbase64(r["signed"].asString()), kMsg, false));
    // So does a selection whose provider another session has listed again since.
    ASSERT_EQ(s_token->call("other", kLoad)["pid"].asInt(), 0);
    ASSERT_EQ(s_token->call("other", listCerts(0))["certnumber"].asInt(), 3);
    EXPECT_EQ(sign("misc", 32)["code"].asInt(), 0);
}

TEST(SkfFailures, FaultsAndRemovedTokensGiveCodes) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("f", kLoad)["code"].asInt(), 0);
    ASSERT_EQ(t.call("f", listCerts(0))["certnumber"].asInt(), 3);
    ASSERT_EQ(t.call("f", selectCert(0, 1, 0))["code"].asInt(), 0);

    t.admin("fault SKF_RSASignData 0x0A000001");
    EXPECT_EQ(compact(t.call("f", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")),
              R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
    t.admin("fault clear");
    EXPECT_EQ(t.call("f", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")["code"].asInt(), 0);

    t.admin("set removed on");
    EXPECT_EQ(t.call("f", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")["code"].asInt(), -1);
    Json::Value list = t.call("f", listCerts(0));
    EXPECT_NE(list["code"].asInt(), 0) << list;
    EXPECT_EQ(list["certnumber"].asInt(), 0);
    // Another name for the same library is loaded afresh, and finds no token.
    EXPECT_EQ(t.call("g", R"({"pcode":0,"name":"/)" + kLib + R"(","type":3})")["code"].asInt(), 2);
    t.admin("set removed off");
    EXPECT_EQ(t.call("f", listCerts(0))["certnumber"].asInt(), 3);
    EXPECT_TRUE(t.service.waitExit(10) == -1);  // still serving
}

TEST(SkfFailures, AbsurdLengthsFromTheTokenAreAnsweredWithCodes) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("len", kLoad)["code"].asInt(), 0);
    ASSERT_EQ(t.call("len", listCerts(0))["certnumber"].asInt(), 3);
    ASSERT_EQ(t.call("len", selectCert(0, 1, 0))["code"].asInt(), 0);
    const unsigned kSarFail = 0x0A000001;

    t.admin("length SKF_ExportCertificate 0xFFFFFFFF");
    EXPECT_EQ(compact(t.call("len", listCerts(0))),
              R"({"certnumber":0,"code":)" + std::to_string(kSarFail) + R"(,"pcode":5,"pid":0})");
    t.admin("length SKF_ExportCertificate off");
    ASSERT_EQ(t.call("len", listCerts(0))["certnumber"].asInt(), 3);
    ASSERT_EQ(t.call("len", selectCert(0, 1, 0))["code"].asInt(), 0);

    t.admin("length SKF_RSASignData 0x7FFFFFFF");
    EXPECT_EQ(compact(t.call("len", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")),
              R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
    t.admin("length SKF_RSASignData off");
    t.admin("length SKF_Digest 4096");  // the request's digest length, handed to the signing call
    Json::Value csr = t.call("len", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":6}})");
    EXPECT_EQ(csr["code"].asUInt(), kSarFail) << csr;
    EXPECT_EQ(csr["csr"].asString(), "");
    t.admin("length SKF_Digest off");
    EXPECT_EQ(t.call("len", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":6}})")["code"].asInt(),
              0);
    EXPECT_EQ(t.call("len", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")["code"].asInt(), 0);
}

TEST(SkfFailures, TokenWithAUserPinRefusesToSign) {
    TokenService t(
        "init\n"
        "add-device dev0\n"
        "add-app dev0/app0 --user-pin 123456 --admin-pin 87654321\n"
        "add-container dev0/app0/c1\n"
        "gen-key dev0/app0/c1 rsa2048\n"
        "issue-cert dev0/app0/c1 --cn \"Locked Signer\"\n");
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("p", kLoad)["code"].asInt(), 0);
    Json::Value list = t.call("p", listCerts(0));
    ASSERT_EQ(list["certlist"][0]["name"].asString(), "Locked Signer") << list;
    ASSERT_EQ(t.call("p", selectCert(0, 1, 0))["code"].asInt(), 0);
    // Nobody can be asked for the PIN here: the token's "not logged in" code.
    EXPECT_EQ(t.call("p", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":0})")["code"].asUInt(),
              0x0A00002Du);
    // A request on this token gets the token's own code for a missing login.
    Json::Value csr = t.call("p", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":4}})");
    EXPECT_EQ(csr["code"].asUInt(), 0x0A00002Du) << csr;
    EXPECT_EQ(csr["csr"].asString(), "");
}

TEST(SkfRequests, RequestsVerifyAndIssuedCertificatesSign) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("r", kLoad)["code"].asInt(), 0);
    const std::string& tmp = t.dir.path();

    Json::Value sm2 = t.call(
        "r",
        R"({"pcode":1,"pid":0,"csrinfo":{"CN":"SM2 Requester","O":"sealgate","C":"CN","hash":6}})");
    ASSERT_EQ(sm2["code"].asInt(), 0) << sm2;
    std::string pem = unbase64(sm2["csr"].asString());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    EXPECT_EQ(pem.substr(pem.size() - 33), "-----END CERTIFICATE REQUEST-----");
    writeFile(tmp + "/sm2.csr", pem + "\n");
    std::string out;
    EXPECT_EQ(
        run("openssl req -in " + tmp + "/sm2.csr -noout -verify -vfyopt distid:1234567812345678",
            &out),
        0)
        << out;

    Json::Value rsa = t.call(
        "r", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"RSA Requester","O":"sealgate","hash":7}})");
    ASSERT_EQ(rsa["code"].asInt(), 0) << rsa;
    writeFile(tmp + "/rsa.csr", unbase64(rsa["csr"].asString()) + "\n");
    EXPECT_EQ(run("openssl req -in " + tmp + "/rsa.csr -noout -verify", &out), 0) << out;
    EXPECT_EQ(
        run("openssl req -in " + tmp + "/rsa.csr -noout -text | grep -q 'Public-Key: (2048 bit)'"),
        0);

    // Issue a certificate for the RSA request and put it next to its key pair.
    ASSERT_EQ(
        run("openssl x509 -req -in " + tmp + "/rsa.csr -CA " + t.token + "/ca/rsa.cer -CAkey " +
                t.token + "/ca/rsa.key -days 30 -set_serial 0x0123 -outform DER -out " + tmp +
                "/issued.der",
            &out),
        0)
        << out;
    std::string issued = readFile(tmp + "/issued.der");
    EXPECT_EQ(compact(t.call(
                  "r", R"({"pcode":2,"pid":0,"data":")" + base64(issued) + R"(","format":0})")),
              R"({"code":0,"pcode":2,"pid":0})");
    // Two parts are not a known form.
    EXPECT_EQ(t.call("r", R"({"pcode":2,"pid":0,"data":")" + base64(issued) + " " + base64(issued) +
                              R"(","format":0})")["code"]
                  .asInt(),
              -2);

    Json::Value list = t.call("r", R"({"pcode":5,"pid":0,"query":{"cn":"rsa requester"}})");
    ASSERT_EQ(list["certnumber"].asInt(), 1) << list;
    EXPECT_EQ(unbase64(list["certlist"][0]["pub"].asString()), issued);
    ASSERT_EQ(t.call("r", selectCert(0, 1, 0))["code"].asInt(), 0);
    Json::Value r =
        t.call("r", R"({"ccode":1,"pid":0,"sign":")" + base64(kMsg) + R"(","flags":0})");
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    EXPECT_TRUE(oracle::cmsVerify(tmp, unbase64(r["signed"].asString()), kMsg, false));
}

TEST(SkfRequests, RequestsDefaultToSha256AndWaitingKeysDoNotFailTheList) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("h", kLoad)["code"].asInt(), 0);
    const std::string& tmp = t.dir.path();
    // Values outside the digest table are refused before anything is done.
    for (const char* hash : {"8", "15", "100", "-2", "2147483648", "6.5"}) {
        EXPECT_EQ(compact(t.call("h", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":)" +
                                          std::string(hash) + "}}")),
                  R"({"code":-2,"csr":"","pcode":1,"pid":0})")
            << hash;
    }
    struct Case {
        const char* csrinfo;
        const char* algorithm;
    };
    const Case cases[] = {
        {R"({"CN":"No Hash"})", "sha256WithRSAEncryption"},
        {R"({"CN":"Text Hash","hash":"3"})",
         "sha256WithRSAEncryption"},  // not an integer: as if absent
        {R"({"CN":"Old Authority","hash":3})", "md5WithRSAEncryption"},
    };
    for (const Case& c : cases) {
        Json::Value r =
            t.call("h", R"({"pcode":1,"pid":0,"csrinfo":)" + std::string(c.csrinfo) + "}");
        ASSERT_EQ(r["code"].asInt(), 0) << c.csrinfo << " " << r;
        writeFile(tmp + "/req.csr", unbase64(r["csr"].asString()) + "\n");
        std::string out;
        EXPECT_EQ(run("openssl req -in " + tmp + "/req.csr -noout -text", &out), 0) << out;
        EXPECT_NE(out.find(std::string("Signature Algorithm: ") + c.algorithm), std::string::npos)
            << c.csrinfo << out;
    }
    // Three new containers hold key pairs waiting for their certificates:
    // the demo certificates are still listed, with code 0.
    Json::Value list = t.call("h", listCerts(0));
    EXPECT_EQ(list["code"].asInt(), 0) << list;
    EXPECT_EQ(list["certnumber"].asInt(), 3) << list;
    // A list with no certificate at all still reports the export's code.
    EXPECT_NE(t.call("h", R"({"pcode":5,"pid":0,"query":{"cn":"nobody"}})")["code"].asInt(), 0);
}

TEST(SkfNames, CertificateNamesReachThePageInTheCodePagesBytes) {
    TokenService t(
        "init\n"
        "add-device dev0\n"
        "add-app dev0/app0\n"
        "add-container dev0/app0/c1\n"
        "gen-key dev0/app0/c1 sm2\n"
        "issue-cert dev0/app0/c1 --cn \"\xE5\xBC\xA0\xE4\xB8\x89\"\n");  // zhang san in UTF-8
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("cp", kLoad)["code"].asInt(), 0);
    auto listBody = [&](int codepage) {
        std::string envelope = R"({"id":"cp","data":{"pcode":5,"pid":0,"codepage":)" +
                               std::to_string(codepage) + R"(,"query":{}}})";
        return bodyOf(post("127.0.0.1", t.service.port4(), envelope));
    };
    struct Case {
        int codepage;
        std::string name;
    };
    const Case cases[] = {
        {963, "\"name\":\"\xD5\xC5\xC8\xFD\""},            // GB2312
        {-1, std::string("\"name\":\" _\\tN\"")},          // UTF-16LE 20 5F 09 4E
        {65001, "\"name\":\"\xE5\xBC\xA0\xE4\xB8\x89\""},  // UTF-8
    };
    for (const Case& c : cases) {
        std::string body = listBody(c.codepage);
        EXPECT_NE(body.find(c.name), std::string::npos) << c.codepage << " " << body;
    }
}

TEST(SkfSessions, TheLeastRecentlyUsedSessionIsDroppedWithItsSelection) {
    TokenService t("demo", 2);
    ASSERT_TRUE(t.started) << t.service.output();
    const std::string sign = R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})";
    auto selectFirst = [&](const std::string& id) {
        ASSERT_EQ(t.call(id, kLoad)["pid"].asInt(), 0);
        ASSERT_EQ(t.call(id, listCerts(0))["certnumber"].asInt(), 3);
        ASSERT_EQ(t.call(id, selectCert(0, 1, 0))["code"].asInt(), 0);
    };
    selectFirst("a");
    selectFirst("b");
    EXPECT_EQ(t.call("a", sign)["code"].asInt(), 0);  // a is now the most recent
    ASSERT_EQ(t.call("c", kLoad)["pid"].asInt(), 0);  // the third session drops b
    EXPECT_EQ(t.call("a", sign)["code"].asInt(), 0);
    EXPECT_EQ(t.call("b", sign)["code"].asInt(), -2);  // b starts afresh, dropping c
    ASSERT_EQ(t.call("d", kLoad)["pid"].asInt(), 0);   // drops a
    EXPECT_EQ(t.call("a", sign)["code"].asInt(), -2);
}

// Two pages on one token: B's lists never move A's selection or numbering.
TEST(SkfSessions, ASelectionStaysTheCertificateItsSessionNamed) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    const std::string all = listCerts(0);
    ASSERT_EQ(t.call("A", kLoad)["pid"].asInt(), 0);
    ASSERT_EQ(t.call("B", kLoad)["pid"].asInt(), 0);
    Json::Value listA = t.call("A", all);
    ASSERT_EQ(listA["certnumber"].asInt(), 3) << listA;
    const std::string rsaCert = unbase64(listA["certlist"][0]["pub"].asString());
    const std::string sm2Cert = unbase64(listA["certlist"][1]["pub"].asString());
    ASSERT_EQ(t.call("A", selectCert(0, 1, 0))["code"].asInt(), 0);

    Json::Value listB =
        t.call("B", R"({"pcode":5,"pid":0,"query":{"cn":"softskf demo SM2 dual"}})");
    ASSERT_EQ(listB["certnumber"].asInt(), 1) << listB;
    EXPECT_EQ(listB["certlist"][0]["name"].asString(), "softskf demo SM2 dual");
    EXPECT_NE(unbase64(listB["certlist"][0]["pub"].asString()), rsaCert);

    auto signRaw = [&](unsigned flags) {
        Json::Value r = t.call("A", R"({"ccode":1,"pid":0,"sign":")" + base64(kMsg) +
                                        R"(","flags":)" + std::to_string(flags) + "}");
        EXPECT_EQ(r["code"].asInt(), 0) << r;
        return unbase64(r["signed"].asString());
    };
    Json::Value info = t.call("A", getCert(0));
    EXPECT_EQ(info["certinfo"]["cn"].asString(), "softskf demo RSA signer");
    EXPECT_EQ(unbase64(info["certinfo"]["pub"].asString()), rsaCert);
    EXPECT_TRUE(oracle::rsaVerify(rsaCert, "SHA1", kMsg, signRaw(32)));

    // A's numbers still count A's own list: 2 is its second certificate,
    // although B's last list has a single one.
    ASSERT_EQ(t.call("A", selectCert(0, 1, 2))["code"].asInt(), 0);
    EXPECT_EQ(unbase64(t.call("A", getCert(0))["certinfo"]["pub"].asString()), sm2Cert);
    EXPECT_TRUE(oracle::sm2VerifyMessage(sm2Cert, kMsg, signRaw(32 + 5)));
    // A session that listed nothing selects nothing.
    EXPECT_EQ(t.call("C", kLoad)["pid"].asInt(), 0);
    EXPECT_EQ(t.call("C", selectCert(0, 1, 0))["code"].asInt(), -2);

    // A device probe with a library that cannot be loaded changes nothing
    // for anyone.
    EXPECT_EQ(compact(t.call("B", R"({"pcode":9,"pid":0,"name":"/no/such/lib.so","type":3})")),
              R"({"dev":-1})");
    EXPECT_EQ(t.call("B", all)["certnumber"].asInt(), 3);
    EXPECT_TRUE(oracle::sm2VerifyMessage(sm2Cert, kMsg, signRaw(32 + 5)));
}

// A token pulled out and put back is opened again by the next command; the
// page learns that it is out from getProvider.
TEST(SkfFailures, ARemovedTokenComesBackByItself) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    t.admin("set handles-survive off");  // the device forgets its handles, as real ones do
    const std::string removed = std::to_string(0x0A000023);
    ASSERT_EQ(t.call("r", kLoad)["code"].asInt(), 0);
    Json::Value list = t.call("r", listCerts(0));
    ASSERT_EQ(list["certnumber"].asInt(), 3);
    const std::string sm2Cert = unbase64(list["certlist"][1]["pub"].asString());
    ASSERT_EQ(t.call("r", selectCert(0, 1, 2))["code"].asInt(), 0);
    const std::string sign = R"({"ccode":1,"pid":0,"sign":")" + base64(kMsg) + R"(","flags":37})";
    ASSERT_EQ(t.call("r", sign)["code"].asInt(), 0);

    t.admin("set removed on");
    EXPECT_EQ(t.call("r", sign)["code"].asInt(), -1);
    t.admin("set removed off");
    // No new getProvider: the selection signs again, with its own key.
    Json::Value r = t.call("r", sign);
    ASSERT_EQ(r["code"].asInt(), 0) << r << t.service.output();
    EXPECT_TRUE(oracle::sm2VerifyMessage(sm2Cert, kMsg, unbase64(r["signed"].asString())));
    EXPECT_EQ(t.call("r", getCert(0))["certinfo"]["cn"].asString(), "softskf demo SM2 signer");

    // While it is out, getProvider answers the removal code, in the session
    // that holds the provider and in one that would number it now.
    t.admin("set removed on");
    EXPECT_EQ(compact(t.call("r", kLoad)), R"({"code":)" + removed + R"(,"pcode":0,"pid":0})");
    EXPECT_EQ(compact(t.call("s", kLoad)), R"({"code":)" + removed + R"(,"pcode":0,"pid":-1})");
    EXPECT_NE(t.call("r", listCerts(0))["code"].asInt(), 0);
    t.admin("set removed off");
    EXPECT_EQ(compact(t.call("r", kLoad)), R"({"code":6,"pcode":0,"pid":0})");
    EXPECT_EQ(compact(t.call("s", kLoad)), R"({"code":0,"pcode":0,"pid":0})");
    EXPECT_EQ(t.call("s", listCerts(0))["certnumber"].asInt(), 3);
    EXPECT_EQ(t.call("r", sign)["code"].asInt(), 0);
    EXPECT_NE(t.service.output().find("removed (0xA000023)"), std::string::npos)
        << t.service.output();
}

// A certificate goes only into the container whose signing key it holds.
TEST(SkfRequests, ImportRefusesACertificateForAnotherKey) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    const std::string& tmp = t.dir.path();
    ASSERT_EQ(t.call("i", kLoad)["code"].asInt(), 0);
    const std::string all = listCerts(0);
    Json::Value before = t.call("i", all);
    ASSERT_EQ(before["certnumber"].asInt(), 3);
    const std::string rsaCert = unbase64(before["certlist"][0]["pub"].asString());
    // An RSA certificate from the token's authority for a key that is not on the token.
    std::string out;
    ASSERT_EQ(run("openssl req -new -newkey rsa:2048 -nodes -keyout " + tmp +
                      "/k.pem -subj /CN=Stranger -out " + tmp + "/s.csr && openssl x509 -req -in " +
                      tmp + "/s.csr -CA " + t.token + "/ca/rsa.cer -CAkey " + t.token +
                      "/ca/rsa.key -days 1 -outform DER -out " + tmp + "/stranger.der",
                  &out),
              0)
        << out;
    struct Case {
        std::string cert;
        int code;
        const char* what;
    };
    const Case cases[] = {
        {unbase64(before["certlist"][2]["pub"].asString()), -2,
         "an SM2 certificate into the RSA container"},
        {readFile(tmp + "/stranger.der"), -2, "an RSA certificate of another key"},
        {"not a certificate", -2, "bytes that are no certificate"},
        {rsaCert, 0, "the container's own certificate"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(t.call("i", kLoad)["code"].asInt(), 6);  // reopens the RSA signer's container
        EXPECT_EQ(compact(t.call(
                      "i", R"({"pcode":2,"pid":0,"data":")" + base64(c.cert) + R"(","format":0})")),
                  R"({"code":)" + std::to_string(c.code) + R"(,"pcode":2,"pid":0})")
            << c.what;
        EXPECT_EQ(t.call("i", all)["certlist"], before["certlist"])
            << c.what;  // the token is unchanged
    }
    EXPECT_NE(
        t.service.output().find(
            "impCert refused: the certificate's public key is not the signing key of container"),
        std::string::npos)
        << t.service.output();
}

// kill -9 while the token is making a request's key pair: the next service
// finds the token still listing and signing with every certificate it had, and
// the first call removes a temporary file left by an interrupted write.
TEST(SkfCrash, KillDuringARequestLeavesATokenThatListsAndSigns) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    const std::string config = t.dir.path() + "/sealgate.json";
    ASSERT_TRUE(std::filesystem::exists(config));
    t.service.stop();
    // Every token call takes 150 ms, so each kill lands inside the request.
    t.admin("set delay-ms 150");
    for (int killAfterMs : {400, 900, 1500}) {
        Service s;
        ASSERT_TRUE(s.start({"--config", config}, {{"SOFTSKF_DIR", t.token}})) << s.output();
        const int port = s.port4();
        auto call = [port](const std::string& data) { return postCommand(port, "k", data); };
        ASSERT_EQ(call(kLoad)["code"].asInt(), 0);
        Json::Value reply;
        std::thread request(
            [&] { reply = call(R"({"pcode":1,"pid":0,"csrinfo":{"CN":"Killed","hash":6}})"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        ASSERT_EQ(kill(-s.pid(), SIGKILL), 0);
        request.join();
        EXPECT_FALSE(reply.isObject() && reply.isMember("code"))
            << "the request finished before the kill: " << reply;
        s.stop();
    }
    t.admin("set delay-ms 0");
    const std::string stale =
        t.token + "/devices/softskf0/apps/SEALGATE/containers/SM2-SIGN/sign.cer.tmp.999999";
    writeFile(stale, "partial");

    Service s;
    ASSERT_TRUE(s.start({"--config", config}, {{"SOFTSKF_DIR", t.token}})) << s.output();
    auto call = [&s](const std::string& data) { return postCommand(s.port4(), "a", data); };
    ASSERT_EQ(call(kLoad)["code"].asInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    // The request's container may be left empty or with a key pair and no
    // certificate; the list passes over it.
    Json::Value list = call(listCerts(0));
    ASSERT_EQ(list["certnumber"].asInt(), 3) << list;
    const char* names[] = {"softskf demo RSA signer", "softskf demo SM2 signer",
                           "softskf demo SM2 dual"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list["certlist"][i]["name"].asString(), names[i]);
    // Selection numbers 1 to 3 name the listed certificates; the first is RSA.
    for (int certid = 1; certid <= 3; ++certid) {
        ASSERT_EQ(call(selectCert(0, 1, certid))["code"].asInt(), 0);
        const bool rsa = certid == 1;
        Json::Value r = call(R"({"ccode":1,"pid":0,"sign":")" + base64(kMsg) + R"(","flags":)" +
                             (rsa ? "0" : "37") + "}");
        ASSERT_EQ(r["code"].asInt(), 0) << certid << ": " << r;
        const std::string sig = unbase64(r["signed"].asString());
        if (rsa) {
            EXPECT_TRUE(oracle::cmsVerify(t.dir.path(), sig, kMsg, false));
        } else {
            std::string cert = unbase64(call(getCert(0))["certinfo"]["pub"].asString());
            EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, sig)) << certid;
        }
    }

    // softskf-admin list shows the leftovers; once they are deleted the list's
    // code is the last certificate export's again (0).
    std::istringstream shown(t.admin("list"));
    std::string line, container;
    int deleted = 0;
    while (std::getline(shown, line)) {
        if (line.rfind("    container ", 0) == 0) container = line.substr(14);
        bool leftover = line.find("empty: no key pair") != std::string::npos ||
                        line.find("key pair, no certificate") != std::string::npos;
        if (leftover && !container.empty()) {
            EXPECT_EQ(t.soft.admin("delete-container softskf0/SEALGATE/" + container).status, 0);
            container.clear();
            ++deleted;
        }
    }
    EXPECT_GE(deleted, 1) << "no kill left anything behind";
    list = call(listCerts(0));
    EXPECT_EQ(list["code"].asInt(), 0) << list;
    EXPECT_EQ(list["certnumber"].asInt(), 3);
}

// The service keeps the certificates it has read from a token between
// commands. A certificate imported through the service into the container
// that signed, and one changed behind its back while the token was out, are
// what the next signature packs and the selection reports, with no new list.
TEST(SkfCertificates, KeptCertificatesFollowImportsAndRemovals) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    const std::string& tmp = t.dir.path();
    ASSERT_EQ(t.call("k", kLoad)["pid"].asInt(), 0);
    Json::Value list = t.call("k", listCerts(0));
    ASSERT_EQ(list["certnumber"].asInt(), 3) << list;
    const std::string listed = unbase64(list["certlist"][0]["pub"].asString());
    ASSERT_EQ(t.call("k", selectCert(0, 1, 0))["code"].asInt(), 0);

    // The RSA signer's certificate issued again with another serial number:
    // the same key pair, another certificate.
    auto reissued = [&](const std::string& serial) {
        writeFile(tmp + "/listed.der", listed);
        std::string out;
        EXPECT_EQ(
            run("openssl x509 -inform DER -in " + tmp + "/listed.der -pubkey -noout -out " + tmp +
                    "/key.pem && openssl x509 -new -subj '/CN=softskf demo RSA signer' "
                    "-force_pubkey " +
                    tmp + "/key.pem -CA " + t.token + "/ca/rsa.cer -CAkey " + t.token +
                    "/ca/rsa.key -set_serial " + serial + " -outform DER -out " + tmp + "/" +
                    serial + ".der",
                &out),
            0)
            << out;
        return readFile(tmp + "/" + serial + ".der");
    };
    // Signed data from the selection, checked by OpenSSL, holds `cert`; so
    // does the selection's information.
    auto carries = [&](const std::string& cert) {
        Json::Value r = t.call("k", testsupport::sign(0, kMsg, 0));
        const std::string der = unbase64(r["signed"].asString());
        EXPECT_EQ(r["code"].asInt(), 0) << r;
        EXPECT_TRUE(oracle::cmsVerify(tmp, der, kMsg, false));
        EXPECT_TRUE(unbase64(t.call("k", getCert(0))["certinfo"]["pub"].asString()) == cert);
        return der.find(cert) != std::string::npos;
    };
    EXPECT_TRUE(carries(listed));

    const std::string imported = reissued("0x51");
    ASSERT_TRUE(!imported.empty() && imported != listed);
    EXPECT_EQ(compact(t.call(
                  "k", R"({"pcode":2,"pid":0,"data":")" + base64(imported) + R"(","format":0})")),
              R"({"code":0,"pcode":2,"pid":0})");
    EXPECT_TRUE(carries(imported));

    t.admin("set removed on");
    EXPECT_EQ(t.call("k", testsupport::sign(0, kMsg, 0))["code"].asInt(), -1);
    const std::string replaced = reissued("0x52");
    ASSERT_EQ(t.soft.admin("import-cert softskf0/SEALGATE/RSA-SIGN " + tmp + "/0x52.der").status,
              0);
    t.admin("set removed off");
    EXPECT_TRUE(carries(replaced));
}
