// The signing road from page to SKF token and back, through the real
// service: the software token loaded by absolute path, every signature
// checked by OpenSSL.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "Oracles.h"
#include "ServiceHarness.h"

using namespace harness;

namespace {
const std::string kLib = SOFTSKF_LIB;
const std::string kAdmin = SOFTSKF_ADMIN;
const std::string kMsg = "hello, sealgate";

std::string b64(const std::string& in) { return oracle::base64(in); }
std::string unb64(const std::string& in) { return oracle::unbase64(in); }

// Text that is not JSON comes back as a string value. Asking a string for a member makes jsoncpp
// throw, so a test stops there and does not read a missing code as 0.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder rb;
    std::istringstream in(text);
    std::string errs;
    if (!Json::parseFromStream(rb, in, &v, &errs)) return Json::Value("unparsable: " + text);
    return v;
}

// jsoncpp keeps members sorted by name and an empty indentation gives one line, so a reply can be
// compared as text. That also catches a member too many or too few, which a check of single
// members would miss.
std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    return Json::writeString(wb, v);
}

// Gives the serial number in upper-case hex. d2i_X509 moves the pointer it is given, hence the
// separate p. The serial belongs to the certificate, while the BIGNUM and the text are copies to
// be freed here. `der` must be a valid certificate, as a failed parse is not handled.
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
class TokenService {
public:
    // `script` is either the word "demo" or the text of a softskf-admin script, which is written
    // to a file first. The token is filled before the service starts, and SOFTSKF_DIR in the
    // service's environment points the token library to it.
    explicit TokenService(const std::string& script = "demo") {
        token = dir.path() + "/token";
        if (script == "demo") {
            oracle::sh(kAdmin + " --dir " + token + " demo");
        } else {
            oracle::writeFile(dir.path() + "/script", script);
            oracle::sh(kAdmin + " --dir " + token + " script " + dir.path() + "/script");
        }
        std::string config = writeSettings(dir.path(), freePorts(1), 1, 0, 3000);
        started = service.start({"--config", config}, {{"SOFTSKF_DIR", token}});
    }

    // One command in the session `id`, by POST or by encrypted GET.
    Json::Value call(const std::string& id, const std::string& data, bool viaGet = false) {
        // `id` and `data` go into the text as they are: `id` must need no escaping and `data` must
        // be a JSON value already.
        std::string envelope = R"({"id":")" + id + R"(","data":)" + data + "}";
        if (!viaGet) return parse(bodyOf(post("127.0.0.1", service.port4(), envelope)));
        std::string body = bodyOf(get("127.0.0.1", service.port4(), "/?jsoncallback=cb&str=" + encryptedStr(envelope)));
        // Four characters are the wrapper: "cb(" in front and ")" at the end. For cb({"dev":0}),
        // 13 characters long, substr(3, 9) leaves {"dev":0}. A reply of another shape becomes a
        // string value that shows up in the failure text.
        if (body.size() < 4 || body.compare(0, 3, "cb(") != 0 || body.back() != ')') return Json::Value("bad: " + body);
        return parse(body.substr(3, body.size() - 4));
    }

    // Works on the token directory from a second process while the service runs, so a setting
    // changed here takes effect on the service's later token calls without a restart.
    std::string admin(const std::string& args) {
        std::string out;
        oracle::sh(kAdmin + " --dir " + token + " " + args, &out);
        return out;
    }

    // Members are destroyed in reverse order, so the service goes before the directory that holds
    // its settings and token.
    TempDir dir;
    std::string token;
    Service service;
    bool started = false;
};

// Type 3 is the one under which this library opens; the device probe in OtherProviderCommands
// fails for the same file with type 4.
const char kLoad[] = R"({"pcode":0,"name":")" SOFTSKF_LIB R"(","type":3})";
}  // namespace

// All tests of the suite share one service and one token. They keep apart by using different
// session ids, since provider numbers and selections belong to a session. Settings of the token
// itself are shared, so a test that changes one must put it back; tests that damage or remove the
// token have a TokenService of their own.
class SkfRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_token = new TokenService;
        ASSERT_TRUE(s_token->started) << s_token->service.output();
    }
    static void TearDownTestSuite() { delete s_token; }

    // Loads the library in a session, lists everything, selects `certid`.
    static void select(const std::string& id, int certid, bool viaGet = false) {
        // The pid is checked and not the code, because loading a library that the session already
        // holds answers 6 with the same pid. The list must come before the selection, whose
        // numbers refer to it.
        Json::Value r = s_token->call(id, kLoad, viaGet);
        ASSERT_EQ(r["pid"].asInt(), 0) << r;
        r = s_token->call(id, R"({"pcode":5,"pid":0,"query":{}})", viaGet);
        ASSERT_EQ(r["certnumber"].asInt(), 3) << r;
        r = s_token->call(id, R"({"pcode":6,"pid":0,"type":1,"certid":)" + std::to_string(certid) + "}", viaGet);
        ASSERT_EQ(r["code"].asInt(), 0) << r;
    }

    static Json::Value sign(const std::string& id, unsigned flags, bool viaGet = false) {
        // The message travels as base64. In `flags` the low digit names the digest, 16 asks for a
        // detached and 32 for a bare signature, and higher bits choose the token call: 38 is 32 +
        // 6, bare with SHA-256.
        return s_token->call(id, R"({"ccode":1,"pid":0,"sign":")" + b64(kMsg) + R"(","flags":)" +
                                     std::to_string(flags) + "}", viaGet);
    }

    static Json::Value verify(const std::string& id, unsigned flags, const std::string& sig, bool withMsg) {
        // Without `withMsg` the member is left out altogether. An attached signature brings its
        // own content; a detached one is then checked over empty data and fails.
        std::string msg = withMsg ? R"(,"msg":")" + b64(kMsg) + "\"" : "";
        return s_token->call(id, R"({"ccode":2,"pid":0,"signed":")" + b64(sig) + R"(","flags":)" +
                                     std::to_string(flags) + msg + "}");
    }

    static std::string certOf(const std::string& id) {
        // Returns the DER certificate of the session's current selection, so select has to run
        // first.
        return unb64(s_token->call(id, R"({"ccode":0,"pid":0})")["certinfo"]["pub"].asString());
    }

    static TokenService* s_token;
};
TokenService* SkfRoad::s_token = nullptr;

TEST_F(SkfRoad, ProvidersAreLoadedOnceAndNumberedPerSession) {
    // Numbers count from 0 within a session: "n1" and "n2" both get 0 for the same library. A load
    // that fails answers pid -1 and uses up no number.
    EXPECT_EQ(compact(s_token->call("n1", kLoad)), R"({"code":0,"pcode":0,"pid":0})");
    EXPECT_EQ(compact(s_token->call("n1", kLoad)), R"({"code":6,"pcode":0,"pid":0})");  // reset, same id
    EXPECT_EQ(compact(s_token->call("n2", kLoad)), R"({"code":0,"pcode":0,"pid":0})");  // its own first id
    EXPECT_EQ(compact(s_token->call("n1", R"({"pcode":0,"name":"/no/such/lib.so","type":3})")),
              R"({"code":2,"pcode":0,"pid":-1})");
    // A bare name is looked for in the install directory.
    EXPECT_EQ(s_token->call("n1", R"({"pcode":0,"name":"libsoftskf.so","type":3})")["code"].asInt(), 2);
    // A type sent as text is a malformed command and answers -2, unlike the 2 of a library that
    // cannot be opened.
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
    Json::Value all = s_token->call("q", R"({"pcode":5,"pid":0,"query":{}})");
    ASSERT_EQ(all["certnumber"].asInt(), 3) << all;
    const char* names[] = {"softskf demo RSA signer", "softskf demo SM2 signer", "softskf demo SM2 dual"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all["certlist"][i]["certid"].asInt(), i);
        EXPECT_EQ(all["certlist"][i]["name"].asString(), names[i]);
    }
    std::string rsaCert = unb64(all["certlist"][0]["pub"].asString());
    ASSERT_FALSE(rsaCert.empty());
    std::string sn = serialHex(rsaCert);
    // Leading zeros and lower case are added on purpose: a serial number has to match by value,
    // not by spelling.
    std::string snQuery = "000";
    // tolower is undefined for negative values, which a plain char can have, hence the cast.
    for (char c : sn) snQuery += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    struct Case { std::string query; int count; };
    // Names match whole and without regard to case, so the prefix "softskf demo" finds nothing.
    // When both "cn" and "CN" are given the upper-case one decides.
    const Case cases[] = {
        {R"({"cn":"SOFTSKF DEMO SM2 SIGNER"})", 1},
        {R"({"CN":"softskf demo"})", 0},                       // whole-string equality only
        {R"({"cn":"softskf demo rsa signer","CN":"softskf demo sm2 dual"})", 1},
        {R"({"c":"US"})", 3},                                  // the country never narrows an SKF list
        {R"({"o":"SEALGATE SOFTSKF"})", 3},
        {R"({"subject":"anything"})", 0},
        {R"({"sn":")" + snQuery + "\"}", 1},
    };
    // With no match the "certlist" member is absent, not an empty array.
    for (const auto& c : cases) {
        Json::Value r = s_token->call("q", R"({"pcode":5,"pid":0,"query":)" + c.query + "}");
        EXPECT_EQ(r["certnumber"].asInt(), c.count) << c.query << " " << r;
        EXPECT_EQ(r.isMember("certlist"), c.count > 0) << c.query;
    }
    Json::Value bySn = s_token->call("q", R"({"pcode":5,"pid":0,"query":{"SN":")" + snQuery + "\"}}");
    EXPECT_EQ(bySn["certlist"][0]["name"].asString(), names[0]);
    // The count of 1 above does not tell which name won; the certificate found here does.
    Json::Value dual = s_token->call("q", R"({"pcode":5,"pid":0,"query":{"cn":"softskf demo rsa signer","CN":"softskf demo sm2 dual"}})");
    EXPECT_EQ(dual["certlist"][0]["name"].asString(), names[2]);
}

TEST_F(SkfRoad, SelectionNumbers) {
    struct Case { int certid; int code; std::string cn; };
    // Selection counts from 1, while the list's own "certid" counts from 0: the SM2 signer is
    // listed as 1 and selected with 2. Both 0 and -1 mean the first. The number past the end comes
    // last, after a good selection, to show that a failed one leaves nothing selected.
    const Case cases[] = {
        {-1, 0, "softskf demo RSA signer"}, {0, 0, "softskf demo RSA signer"}, {1, 0, "softskf demo RSA signer"},
        {2, 0, "softskf demo SM2 signer"},  {3, 0, "softskf demo SM2 dual"},  {4, -2, ""},
    };
    ASSERT_EQ(s_token->call("sel", kLoad)["pid"].asInt(), 0);
    ASSERT_EQ(s_token->call("sel", R"({"pcode":5,"pid":0,"query":{}})")["certnumber"].asInt(), 3);
    for (const auto& c : cases) {
        Json::Value r = s_token->call("sel", R"({"pcode":6,"pid":0,"type":1,"certid":)" + std::to_string(c.certid) + "}");
        EXPECT_EQ(r["code"].asInt(), c.code) << c.certid;
        Json::Value info = s_token->call("sel", R"({"ccode":0,"pid":0})");
        EXPECT_EQ(info["certinfo"]["cn"].asString(), c.cn) << c.certid;
        // This command reports success as 1, not 0, and answers -2 when the session has no
        // selection.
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

    // `check` names the form of the signature and so the way to verify it. `md` is needed for bare
    // and maker signatures alone, since signed data names its own digest.
    struct Case { unsigned flags; const char* check; const char* md; };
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
    // These run with the token set to SHA-256. The plain call hashes with the token's digest, so
    // the digest in the flags has to agree with it: 6, 22 and 38 all end in digest 6.
    const Case sha256Token[] = {
        {6, "attached", nullptr},
        {22, "detached", nullptr},
        {38, "bare", "SHA256"},
        {6 + 0x2000, "attached", nullptr},  // 0x2000 means nothing on the RSA road
    };
    // An ASSERT inside the lambda ends this one case and not the test, so the remaining flags are
    // still tried.
    auto run = [&](const Case& c) {
        Json::Value r = sign("rsa", c.flags);
        ASSERT_EQ(r["code"].asInt(), 0) << c.flags << " " << r;
        std::string sig = unb64(r["signed"].asString());
        std::string check = c.check;
        if (check == "attached") {
            EXPECT_TRUE(oracle::cmsVerify(tmp, sig, kMsg, false)) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags, sig, false)["verify"].asInt(), 1) << c.flags;
        } else if (check == "detached") {
            EXPECT_TRUE(oracle::cmsVerify(tmp, sig, kMsg, true)) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags, sig, true)["verify"].asInt(), 1) << c.flags;
            EXPECT_EQ(verify("rsa", c.flags, sig, false)["verify"].asInt(), 0) << c.flags;  // no "msg": empty data
        } else if (check == "bare") {
            EXPECT_TRUE(oracle::rsaVerify(cert, c.md, kMsg, sig)) << c.flags;
            // The mask drops the bits that choose the token call and keeps form and digest: 38 +
            // 0x8000 becomes 38. A bare signature looks the same whichever call made it.
            EXPECT_EQ(verify("rsa", c.flags & 0xFF, sig, true)["verify"].asInt(), 1) << c.flags;
        } else {
            std::string msg, raw;
            ASSERT_TRUE(oracle::unwrapMakerText(sig, msg, raw)) << sig;
            EXPECT_EQ(msg, kMsg);
            // The maker text holds the message and the raw signature; once taken apart, the
            // signature is checked like a bare one.
            EXPECT_TRUE(oracle::rsaVerify(cert, c.md, kMsg, raw)) << c.flags;
        }
    };
    for (const auto& c : sha1Token) run(c);
    // The digest is a setting of the shared token. It goes back to SHA-1 after the second table,
    // because the check below and the other tests expect it.
    s_token->admin("set rsa-digest sha256");
    for (const auto& c : sha256Token) run(c);
    s_token->admin("set rsa-digest sha1");
    // A tampered signature does not verify.
    std::string sig = unb64(sign("rsa", 32)["signed"].asString());
    // One flipped bit keeps the length, so the refusal comes from the signature check itself and
    // not from a malformed input.
    sig[10] ^= 1;
    EXPECT_EQ(compact(verify("rsa", 32, sig, true)), R"({"ccode":2,"code":3,"pid":0,"verify":0})");
}

TEST_F(SkfRoad, Sm2SignaturesVerifyWithOpenssl) {
    // 2 selects the second certificate of the list, the SM2 signer. Digest 5 in the flags below is
    // SM3.
    select("sm2", 2);
    const std::string cert = certOf("sm2");
    ASSERT_FALSE(cert.empty());

    // Attached and detached SM2 signed data: OpenSSL checks the signer's signature.
    for (unsigned flags : {5u, 21u, 5u + 0x2000, 5u + 0x8000}) {
        Json::Value r = sign("sm2", flags);
        ASSERT_EQ(r["code"].asInt(), 0) << flags << " " << r;
        std::string der = unb64(r["signed"].asString()), raw, content;
        ASSERT_TRUE(oracle::sm2SignedDataParts(der, raw, content)) << flags;
        // The second hex digit holds the form: 21 is 0x15 and gives 16, detached; 0x2005 gives 0,
        // attached.
        bool detached = (flags & 0xF0) == 16;
        EXPECT_EQ(content, detached ? "" : kMsg) << flags;
        EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw)) << flags;
        // The message is sent along for the detached form alone, as the attached one already
        // contains it.
        EXPECT_EQ(verify("sm2", flags & 0xFF, der, detached)["verify"].asInt(), 1) << flags;
    }

    // A fresh selection whose first use needs the certificate itself: the
    // shared back end was left on another container by the list.
    std::string attached = unb64(sign("sm2", 5)["signed"].asString());
    // A new session is used so that verifying is the first thing done with the selection; a
    // session that has signed would not show the case.
    select("sm2-verify-first", 2);
    EXPECT_EQ(verify("sm2-verify-first", 5, attached, false)["verify"].asInt(), 1);

    // Bare signatures: with Z for the data calls, over plain SM3 for the hash handle.
    Json::Value r = sign("sm2", 37);
    std::string raw = unb64(r["signed"].asString());
    // A bare SM2 signature is r and s, 32 bytes each, without a DER wrapper.
    ASSERT_EQ(raw.size(), 64u) << r;
    EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw));
    EXPECT_EQ(verify("sm2", 37, raw, true)["verify"].asInt(), 1);
    raw[5] ^= 1;
    EXPECT_EQ(verify("sm2", 37, raw, true)["verify"].asInt(), 0);

    // With the hash handle the token signs SM3 of the message alone, without Z, the value that
    // binds signer id and public key. It is therefore checked against the digest;
    // sm2VerifyMessage, which adds Z, would not accept it.
    raw = unb64(sign("sm2", 37 + 0x4000)["signed"].asString());
    EXPECT_TRUE(oracle::sm2VerifyDigest(cert, oracle::sm3(kMsg), raw));

    // 0x10000 returns the maker text around a signature made with Z, so the message has to be
    // unwrapped before the check.
    std::string text = unb64(sign("sm2", 37 + 0x10000)["signed"].asString()), msg;
    ASSERT_TRUE(oracle::unwrapMakerText(text, msg, raw)) << text;
    EXPECT_EQ(msg, kMsg);
    EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw));

    // 0x2000 is tested first.
    raw = unb64(sign("sm2", 37 + 0x2000 + 0x10000)["signed"].asString());
    // The reply is verified without unwrapping. That works because 0x2000 takes precedence, and
    // the maker text asked for by 0x10000 is not produced.
    EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, raw));
}

TEST_F(SkfRoad, PageSequenceByEncryptedGet) {
    // The same steps as the POST tests, sent as encrypted GET requests, so envelope, decryption
    // and callback wrapping are covered with long values too.
    select("get", 0, true);
    Json::Value r = sign("get", 0, true);
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    std::string der = unb64(r["signed"].asString());
    EXPECT_TRUE(oracle::cmsVerify(s_token->dir.path(), der, kMsg, false));
    Json::Value v = s_token->call("get", R"({"ccode":2,"pid":0,"signed":")" + b64(der) + R"(","flags":0})", true);
    EXPECT_EQ(v["verify"].asInt(), 1) << v;

    // Select the SM2 signer and sign in one request.
    r = s_token->call("get", R"({"pcode":6,"pid":0,"type":1,"certid":2,"ccode":1,"sign":")" + b64(kMsg) + R"(","flags":5})", true);
    // With both pcode and ccode in one request the selection is made first and the signature uses
    // it. The reply is the one of the second command, which is why ccode is checked.
    ASSERT_EQ(r["ccode"].asInt(), 1) << r;
    std::string raw, content;
    ASSERT_TRUE(oracle::sm2SignedDataParts(unb64(r["signed"].asString()), raw, content));
    EXPECT_EQ(content, kMsg);
    // Fetched after the combined request, so this is the SM2 certificate and not the RSA one
    // selected at the start.
    const std::string cert = certOf("get");
    EXPECT_TRUE(oracle::sm2VerifyCli(s_token->dir.path(), cert, kMsg, raw));
    v = s_token->call("get", R"({"ccode":2,"pid":0,"signed":")" + r["signed"].asString() + R"(","flags":5})", true);
    EXPECT_EQ(v["verify"].asInt(), 1) << v;
    r = sign("get", 37, true);
    raw = unb64(r["signed"].asString());
    EXPECT_TRUE(oracle::sm2VerifyCli(s_token->dir.path(), cert, kMsg, raw));
    // A bare signature carries no content, so "msg" has to be sent, unlike in the attached check
    // before it.
    v = s_token->call("get", R"({"ccode":2,"pid":0,"signed":")" + r["signed"].asString() + R"(","flags":37,"msg":")" +
                                 b64(kMsg) + "\"}", true);
    EXPECT_EQ(v["verify"].asInt(), 1) << v;
    // The counter-check: the command line tool must refuse a changed signature, or its earlier yes
    // would prove nothing.
    raw[0] ^= 1;
    EXPECT_FALSE(oracle::sm2VerifyCli(s_token->dir.path(), cert, kMsg, raw));
}

TEST_F(SkfRoad, OtherProviderCommands) {
    // Whole replies are compared below because these commands differ in shape, not just in their
    // numbers.
    select("misc", 0);
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":3,"pid":0,"certid":0})")),
              R"({"certid":0,"code":-1,"data":"","pcode":3,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":4,"pid":0,"certid":0})")),
              R"({"certid":0,"code":-1,"pcode":4,"pid":0})");
    // The reply has "devNmu", spelled like this, and no "code". Pages read the member by name, so
    // the spelling is part of the interface.
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":7,"pid":0,"type":1,"certid":5})")),
              R"({"certid":5,"devNmu":1,"pid":0})");
    // Without type and certid the command fails, and "pid" then holds the command number 7, not
    // the provider's.
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":7,"pid":0})")), R"({"code":-1,"pid":7})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":8})")), R"({"code":-1,"pid":8})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":5,"pid":0,"pin":"123456"})")),
              R"({"ccode":5,"code":-2,"pid":0})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":3,"pid":0,"plain":"abc","type":0})")),
              R"({"ccode":3,"cipher":"","code":4,"pid":0})");
    // Provider 5 was never loaded in this session. Signing with it and signing empty data, the
    // case after it, both answer -2 with an empty "signed".
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":1,"pid":5,"sign":"YWJj","flags":0})")),
              R"({"ccode":1,"code":-2,"pid":5,"signed":""})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"ccode":1,"pid":0,"sign":"","flags":0})")),
              R"({"ccode":1,"code":-2,"pid":0,"signed":""})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":9,"pid":0,"name":")" + kLib + R"(","type":4})")),
              R"({"dev":-1})");
    // The probe tells three cases apart: -2 for a provider the session does not hold, -1 for a
    // library that does not open as the given type, and 0 when no provider is named.
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":9,"pid":7})")), R"({"dev":-2})");
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":9})")), R"({"dev":0})");
    // The device probe replaces the back end; the earlier selection still signs.
    EXPECT_EQ(compact(s_token->call("misc", R"({"pcode":9,"pid":0,"name":")" + kLib + R"(","type":3})")),
              R"({"dev":0})");
    Json::Value r = sign("misc", 0);
    EXPECT_EQ(r["code"].asInt(), 0) << r;
    EXPECT_TRUE(oracle::cmsVerify(s_token->dir.path(), unb64(r["signed"].asString()), kMsg, false));
    // So does a selection whose provider another session has listed again since.
    ASSERT_EQ(s_token->call("other", kLoad)["pid"].asInt(), 0);
    // Listing in another session moves the shared back end to other containers; the signature that
    // follows shows that "misc" finds its own again.
    ASSERT_EQ(s_token->call("other", R"({"pcode":5,"pid":0,"query":{}})")["certnumber"].asInt(), 3);
    EXPECT_EQ(sign("misc", 32)["code"].asInt(), 0);
}

TEST(SkfFailures, FaultsAndRemovedTokensGiveCodes) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("f", kLoad)["code"].asInt(), 0);
    ASSERT_EQ(t.call("f", R"({"pcode":5,"pid":0,"query":{}})")["certnumber"].asInt(), 3);
    ASSERT_EQ(t.call("f", R"({"pcode":6,"pid":0,"type":1,"certid":0})")["code"].asInt(), 0);

    // The fault makes this one token function return the given error. The page sees the general
    // -1, not the token's number.
    t.admin("fault SKF_RSASignData 0x0A000001");
    EXPECT_EQ(compact(t.call("f", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")),
              R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
    t.admin("fault clear");
    EXPECT_EQ(t.call("f", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")["code"].asInt(), 0);

    t.admin("set removed on");
    // The session, provider and selection all still exist here; it is the token that no longer
    // answers.
    EXPECT_EQ(t.call("f", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":32})")["code"].asInt(), -1);
    Json::Value list = t.call("f", R"({"pcode":5,"pid":0,"query":{}})");
    EXPECT_NE(list["code"].asInt(), 0) << list;
    // Certificates listed before the removal must not be repeated from memory.
    EXPECT_EQ(list["certnumber"].asInt(), 0);
    // Another name for the same library is loaded afresh, and finds no token.
    EXPECT_EQ(t.call("g", R"({"pcode":0,"name":"/)" + kLib + R"(","type":3})")["code"].asInt(), 2);
    t.admin("set removed off");
    // The same session lists again without loading the library once more, so a removed token costs
    // a page nothing but the failed calls.
    EXPECT_EQ(t.call("f", R"({"pcode":5,"pid":0,"query":{}})")["certnumber"].asInt(), 3);
    // waitExit answers -1 while the process is still running, so none of the failures above has
    // ended the service.
    EXPECT_TRUE(t.service.waitExit(10) == -1);  // still serving
}

TEST(SkfFailures, TokenWithAUserPinRefusesToSign) {
    // Each step needs the one before it: application in device, container in application, key in
    // container, certificate for the key. The application has a user PIN, and this service has no
    // PIN program set up in the test.
    TokenService t(
        "init\n"
        "add-device dev0\n"
        "add-app dev0/app0 --user-pin 123456 --admin-pin 87654321\n"
        "add-container dev0/app0/c1\n"
        "gen-key dev0/app0/c1 rsa2048\n"
        "issue-cert dev0/app0/c1 --cn \"Locked Signer\"\n");
    ASSERT_TRUE(t.started) << t.service.output();
    ASSERT_EQ(t.call("p", kLoad)["code"].asInt(), 0);
    Json::Value list = t.call("p", R"({"pcode":5,"pid":0,"query":{}})");
    // Listing and selecting work without a login; what needs the private key fails.
    ASSERT_EQ(list["certlist"][0]["name"].asString(), "Locked Signer") << list;
    ASSERT_EQ(t.call("p", R"({"pcode":6,"pid":0,"type":1,"certid":0})")["code"].asInt(), 0);
    EXPECT_EQ(t.call("p", R"({"ccode":1,"pid":0,"sign":"YWJj","flags":0})")["code"].asInt(), -1);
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

    // The digest chooses the key type of the new pair: 6 gives an SM2 request and 7 an RSA one.
    Json::Value sm2 = t.call("r", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"SM2 Requester","O":"sealgate","C":"CN","hash":6}})");
    ASSERT_EQ(sm2["code"].asInt(), 0) << sm2;
    std::string pem = unb64(sm2["csr"].asString());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    // The closing line is exactly 33 characters, so this also shows that no newline follows it.
    // One is added when the file is written for openssl.
    EXPECT_EQ(pem.substr(pem.size() - 33), "-----END CERTIFICATE REQUEST-----");
    oracle::writeFile(tmp + "/sm2.csr", pem + "\n");
    std::string out;
    // SM2 hashes the signer's id together with the message, so openssl has to be given the id the
    // request was signed with; with another id the check fails.
    EXPECT_EQ(oracle::sh("openssl req -in " + tmp + "/sm2.csr -noout -verify -vfyopt distid:1234567812345678", &out), 0) << out;

    Json::Value rsa = t.call("r", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"RSA Requester","O":"sealgate","hash":7}})");
    ASSERT_EQ(rsa["code"].asInt(), 0) << rsa;
    oracle::writeFile(tmp + "/rsa.csr", unb64(rsa["csr"].asString()) + "\n");
    EXPECT_EQ(oracle::sh("openssl req -in " + tmp + "/rsa.csr -noout -verify", &out), 0) << out;
    // Confirms the key type and size, which a good signature alone would not show.
    EXPECT_EQ(oracle::sh("openssl req -in " + tmp + "/rsa.csr -noout -text | grep -q 'Public-Key: (2048 bit)'"), 0);

    // Issue a certificate for the RSA request and put it next to its key pair.
    ASSERT_EQ(oracle::sh("openssl x509 -req -in " + tmp + "/rsa.csr -CA " + t.token + "/ca/rsa.cer -CAkey " + t.token +
                             "/ca/rsa.key -days 30 -set_serial 0x0123 -outform DER -out " + tmp + "/issued.der", &out), 0)
        << out;
    // The certificate is made from the request and signed by the token's own RSA authority, so its
    // public key is the one of the pair generated above. It is kept in binary to be compared with
    // the list later.
    std::string issued = oracle::readFile(tmp + "/issued.der");
    EXPECT_EQ(compact(t.call("r", R"({"pcode":2,"pid":0,"data":")" + b64(issued) + R"(","format":0})")),
              R"({"code":0,"pcode":2,"pid":0})");
    // Two parts are not a known form.
    EXPECT_EQ(t.call("r", R"({"pcode":2,"pid":0,"data":")" + b64(issued) + " " + b64(issued) + R"(","format":0})")["code"].asInt(), -2);

    // The query is in lower case while the certificate says "RSA Requester"; the match ignores
    // case.
    Json::Value list = t.call("r", R"({"pcode":5,"pid":0,"query":{"cn":"rsa requester"}})");
    ASSERT_EQ(list["certnumber"].asInt(), 1) << list;
    // The token must give back the certificate byte for byte, as a page may compare or forward it.
    EXPECT_EQ(unb64(list["certlist"][0]["pub"].asString()), issued);
    // The list was narrowed to one certificate, so 0, the first, can mean no other than the new
    // one.
    ASSERT_EQ(t.call("r", R"({"pcode":6,"pid":0,"type":1,"certid":0})")["code"].asInt(), 0);
    Json::Value r = t.call("r", R"({"ccode":1,"pid":0,"sign":")" + b64(kMsg) + R"(","flags":0})");
    ASSERT_EQ(r["code"].asInt(), 0) << r;
    EXPECT_TRUE(oracle::cmsVerify(tmp, unb64(r["signed"].asString()), kMsg, false));
}

// kill -9 while the token is making a request's key pair: the next service
// finds the token still listing and signing with every certificate it had, and
// the first call removes a temporary file left by an interrupted write.
TEST(SkfCrash, KillDuringARequestLeavesATokenThatListsAndSigns) {
    TokenService t;
    ASSERT_TRUE(t.started) << t.service.output();
    const std::string config = t.dir.path() + "/sealgate.json";
    ASSERT_TRUE(std::filesystem::exists(config));
    // The services below use the same settings file and port, so the first one has to be gone.
    t.service.stop();
    // Every token call takes 150 ms, so each kill lands inside the request.
    t.admin("set delay-ms 150");
    // Three moments within one request, so the kill meets the token in different stages of making
    // the key pair. Each round starts a new service on whatever the last kill left behind.
    for (int killAfterMs : {400, 900, 1500}) {
        Service s;
        ASSERT_TRUE(s.start({"--config", config}, {{"SOFTSKF_DIR", t.token}})) << s.output();
        const int port = s.port4();
        // The port is captured by value: the lambda runs in a second thread while `s` is being
        // killed, and must not touch it.
        auto call = [port](const std::string& data) {
            return parse(bodyOf(post("127.0.0.1", port, R"({"id":"k","data":)" + data + "}")));
        };
        ASSERT_EQ(call(kLoad)["code"].asInt(), 0);
        Json::Value reply;
        std::thread request([&] { reply = call(R"({"pcode":1,"pid":0,"csrinfo":{"CN":"Killed","hash":6}})"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        // A negative pid signals the whole process group, so helper processes of the service die
        // with it.
        ASSERT_EQ(kill(-s.pid(), SIGKILL), 0);
        // The thread writes `reply`; it may be read after the join and not before.
        request.join();
        // A cut connection leaves an empty body, which parse turns into a string. isObject is
        // tested first because isMember throws on a string.
        EXPECT_FALSE(reply.isObject() && reply.isMember("code")) << "the request finished before the kill: " << reply;
        s.stop();
    }
    t.admin("set delay-ms 0");
    // The file lies beside the certificate of a container that is in use, so the clean-up must
    // remove the leftover and keep its neighbour.
    const std::string stale = t.token + "/devices/softskf0/apps/SEALGATE/containers/SM2-SIGN/sign.cer.tmp.999999";
    oracle::writeFile(stale, "partial");

    Service s;
    ASSERT_TRUE(s.start({"--config", config}, {{"SOFTSKF_DIR", t.token}})) << s.output();
    auto call = [&s](const std::string& data) {
        return parse(bodyOf(post("127.0.0.1", s.port4(), R"({"id":"a","data":)" + data + "}")));
    };
    // Loading is the first token call of the new service, and the one after which the stale file
    // has to be gone.
    ASSERT_EQ(call(kLoad)["code"].asInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    // The request's container may be left empty or with a key pair and no
    // certificate; the list passes over it.
    Json::Value list = call(R"({"pcode":5,"pid":0,"query":{}})");
    ASSERT_EQ(list["certnumber"].asInt(), 3) << list;
    const char* names[] = {"softskf demo RSA signer", "softskf demo SM2 signer", "softskf demo SM2 dual"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list["certlist"][i]["name"].asString(), names[i]);
    // Selection numbers 1 to 3 name the listed certificates; the first is RSA.
    for (int certid = 1; certid <= 3; ++certid) {
        ASSERT_EQ(call(R"({"pcode":6,"pid":0,"type":1,"certid":)" + std::to_string(certid) + "}")["code"].asInt(), 0);
        const bool rsa = certid == 1;
        // RSA is signed attached with flags 0 and SM2 bare with 37. Thus the SM2 branch below
        // fetches the certificate separately, as a bare signature does not carry it.
        Json::Value r = call(R"({"ccode":1,"pid":0,"sign":")" + b64(kMsg) + R"(","flags":)" + (rsa ? "0" : "37") + "}");
        ASSERT_EQ(r["code"].asInt(), 0) << certid << ": " << r;
        const std::string sig = unb64(r["signed"].asString());
        if (rsa) {
            EXPECT_TRUE(oracle::cmsVerify(t.dir.path(), sig, kMsg, false));
        } else {
            std::string cert = unb64(call(R"({"ccode":0,"pid":0})")["certinfo"]["pub"].asString());
            EXPECT_TRUE(oracle::sm2VerifyMessage(cert, kMsg, sig)) << certid;
        }
    }

    // softskf-admin list shows the leftovers; once they are deleted the list's
    // code is the last certificate export's again (0).
    std::istringstream shown(t.admin("list"));
    std::string line, container;
    int deleted = 0;
    // The listing gives the container's name on one line and its state on a later one, so the name
    // is remembered. The prefix is 14 characters, four blanks and "container ".
    while (std::getline(shown, line)) {
        if (line.rfind("    container ", 0) == 0) container = line.substr(14);
        bool leftover = line.find("empty: no key pair") != std::string::npos ||
                        line.find("key pair, no certificate") != std::string::npos;
        if (leftover && !container.empty()) {
            EXPECT_EQ(oracle::sh(kAdmin + " --dir " + t.token + " delete-container softskf0/SEALGATE/" + container), 0);
            // Clearing the name keeps a second matching line from deleting the same container
            // again.
            container.clear();
            ++deleted;
        }
    }
    // Without at least one leftover the kills would have missed the critical stretch, and the
    // checks above would prove little.
    EXPECT_GE(deleted, 1) << "no kill left anything behind";
    list = call(R"({"pcode":5,"pid":0,"query":{}})");
    // The code was not checked in the earlier list, since a container without a certificate may
    // change it even though all three certificates are listed.
    EXPECT_EQ(list["code"].asInt(), 0) << list;
    EXPECT_EQ(list["certnumber"].asInt(), 3);
}
