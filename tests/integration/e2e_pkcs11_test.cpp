// The PKCS#11 road end to end: the real sealgate-service, spoken to over
// HTTPS by POST and encrypted GET, against SoftHSM2 tokens that each test
// makes in a temporary folder. Signatures, requests and cipher texts are
// checked with the openssl command line and OpenSSL itself, never with the
// service's own code alone.
#include <dlfcn.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "Crypto.h"
#include "JsonText.h"
#include "Oracles.h"
#include "PageCommands.h"
#include "Service.h"

using namespace testsupport;

namespace {

const char kUserPin[] = "246810";
const char kHost[] = "127.0.0.1";
// Binary on purpose: a zero byte and a byte above 0x7f.
const std::string kMessage("Sealgate end to end\0payload \xff\x01", 30);

// ---------------------------------------------------------------- helpers

// Runs a shell command; its standard output and error together.
std::string run(const std::string& command, int* status) {
    CommandResult r = runCommand(command);
    *status = r.status;
    return r.out;
}

std::string der(X509* x) { return certDer(x); }

// An RSA public key from the big-endian modulus and exponent a token reports.
PkeyPtr rsaPublicKey(const std::string& n, const std::string& e) {
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                           static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                           static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return PkeyPtr(key);
}

// A certificate for `key` with the subject `names` (short name, value) and
// the serial number `serialHex`, issued by the test authority.
std::string issue(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& names,
                  const std::string& serialHex, EVP_PKEY* caKey, X509* caCert) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    BIGNUM* serial = nullptr;
    BN_hex2bn(&serial, serialHex.c_str());
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME* name = X509_get_subject_name(x.get());
    for (const auto& [field, value] : names)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    X509_set_issuer_name(x.get(), caCert ? X509_get_subject_name(caCert) : name);
    X509_set_pubkey(x.get(), key);
    if (X509_sign(x.get(), caKey, EVP_sha256()) <= 0) return std::string();
    return der(x.get());
}

// The test authority: a P-256 key and its self-signed certificate, also
// written as ca.key and ca.pem for `openssl x509 -req`.
struct Authority {
    PkeyPtr key;
    X509Ptr cert;
    explicit Authority(const std::string& dir) : key(EVP_EC_gen("P-256")) {
        cert = parseCert(issue(key.get(), {{"CN", "Sealgate Test CA"}}, "01", key.get(), nullptr));
        FILE* f = fopen((dir + "/ca.key").c_str(), "w");
        PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        f = fopen((dir + "/ca.pem").c_str(), "w");
        PEM_write_X509(f, cert.get());
        fclose(f);
    }
};

// ------------------------------------------------------- making a token

// SoftHSM2 loaded into the test process to put objects on a token before
// the service starts. Logging in is the test's own business here.
class TokenWriter {
public:
    // A fresh token under dir/tokens; SOFTHSM2_CONF points at it from now on.
    explicit TokenWriter(const std::string& dir) {
        std::filesystem::create_directory(dir + "/tokens");
        writeFile(dir + "/softhsm2.conf",
                  "directories.tokendir = " + dir +
                      "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        int status = 0;
        m_log = run(std::string(SOFTHSM2_UTIL) +
                        " --init-token --free --label e2e --so-pin 12345678 --pin " + kUserPin,
                    &status);
        if (status != 0) return;
        static CK_FUNCTION_LIST* functions = loadModule();
        f = functions;
        if (f == nullptr || f->C_Initialize(nullptr) != CKR_OK) return;
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return;
        if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                             &m_session) != CKR_OK)
            return;
        CK_UTF8CHAR pin[] = "246810";
        m_ok = f->C_Login(m_session, CKU_USER, pin, sizeof pin - 1) == CKR_OK;
    }
    ~TokenWriter() {
        if (f != nullptr) f->C_Finalize(nullptr);
    }
    TokenWriter(const TokenWriter&) = delete;
    TokenWriter& operator=(const TokenWriter&) = delete;

    bool ok() const { return m_ok; }
    const std::string& log() const { return m_log; }

    // An RSA pair on the token; `privateObjects` false makes both halves
    // usable without a login. Returns the public key as read back.
    PkeyPtr generateRsa(CK_ULONG bits, const std::string& id, bool privateObjects) {
        CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, priv = privateObjects ? CK_TRUE : CK_FALSE;
        std::string idCopy = id;
        CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &priv, 1},
                              {CKA_ID, &idCopy[0], idCopy.size()},
                              {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &priv, 1},
                              {CKA_ID, &idCopy[0], idCopy.size()},
                              {CKA_SIGN, &yes, 1},
                              {CKA_DECRYPT, &yes, 1}};
        CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
        if (f->C_GenerateKeyPair(m_session, &mech, pub, 6, prv, 5, &hPub, &hPriv) != CKR_OK)
            return nullptr;
        return rsaPublicKey(read(hPub, CKA_MODULUS), read(hPub, CKA_PUBLIC_EXPONENT));
    }

    bool addCert(const std::string& value, const std::string& id) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        std::string idCopy = id, v = value, subject;
        if (X509Ptr x = parseCert(value)) {
            unsigned char* p = nullptr;
            int len = i2d_X509_NAME(X509_get_subject_name(x.get()), &p);
            if (len > 0) subject.assign(reinterpret_cast<char*>(p), static_cast<size_t>(len));
            OPENSSL_free(p);
        }
        if (subject.empty()) return false;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_ID, &idCopy[0], idCopy.size()},
                            {CKA_SUBJECT, &subject[0], subject.size()},
                            {CKA_VALUE, &v[0], v.size()}};
        CK_OBJECT_HANDLE h = 0;
        return f->C_CreateObject(m_session, t, 7, &h) == CKR_OK;
    }

private:
    static CK_FUNCTION_LIST* loadModule() {
        void* handle = dlopen(SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* list = nullptr;
        return get != nullptr && get(&list) == CKR_OK ? list : nullptr;
    }

    std::string read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f->C_GetAttributeValue(m_session, h, &a, 1) != CKR_OK) return "";
        std::string v(a.ulValueLen, '\0');
        a.pValue = &v[0];
        return f->C_GetAttributeValue(m_session, h, &a, 1) == CKR_OK ? v : "";
    }

    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE m_session = 0;
    bool m_ok = false;
    std::string m_log;
};

// --------------------------------------------------- talking to the service

// One service on a token folder, reached over IPv4.
class Road {
public:
    bool start(const std::map<std::string, std::string>& env) {
        return m_running.start("{}", env, 5000);
    }
    std::string output() const { return m_running.service.output(); }

    // An inner command of session `id` by POST; the parsed reply.
    Json::Value post(const std::string& id, const Json::Value& data) {
        return m_running.post(id, compact(data));
    }
    // The same by encrypted GET; the reply inside its callback.
    Json::Value get(const std::string& id, const Json::Value& data) {
        return m_running.get(id, compact(data));
    }
    // An inner command text of session `id` sent by a page of `origin`.
    Json::Value postFrom(const std::string& origin, const std::string& id,
                         const std::string& data) {
        return m_running.post(id, data, origin);
    }
    // A request text sent as it stands; the reply's body.
    std::string postRaw(const std::string& text) {
        return bodyOf(testsupport::post(kHost, m_running.port(), text));
    }
    bool answersVersion() {
        return bodyOf(testsupport::post(kHost, m_running.port(), R"({"interfacetype":1})"))
                   .find("\"2.0.0.1") != std::string::npos;
    }

    Json::Value getProvider(const std::string& id, const std::string& module) {
        return m_running.post(id, testsupport::getProvider(module, 4));
    }
    Json::Value list(const std::string& id,
                     const Json::Value& query = Json::Value(Json::objectValue)) {
        return m_running.post(id, listCerts(0, compact(query)));
    }
    Json::Value select(const std::string& id, int certid) {
        return m_running.post(id, selectCert(0, 0, certid));
    }
    static Json::Value signCommand(const std::string& msg, int flags) {
        return parseJson(sign(0, msg, flags));
    }
    Json::Value verify(const std::string& id, const std::string& sig, int flags,
                       const std::string& msg) {
        return m_running.post(id, testsupport::verify(0, sig, flags, msg));
    }

    // The certid under which the list reply names `name`, or -1.
    static int certidOf(const Json::Value& reply, const std::string& name) {
        for (const Json::Value& e : reply["certlist"])
            if (e["name"].asString() == name) return e["certid"].asInt();
        return -1;
    }

    const std::string& dir() const { return m_running.dir.path(); }

private:
    RunningService m_running;
};

// ------------------------------------------------------ independent checks

// `openssl cms -verify` of signed data (DER); `content` for detached data.
// The content the verifier extracted or checked, or "FAILED: ..." text.
std::string cmsVerify(const std::string& dir, const std::string& signedData,
                      const std::string* content) {
    writeFile(dir + "/sig.der", signedData);
    std::string cmd = std::string(OPENSSL_CLI) + " cms -verify -inform DER -in " + dir +
                      "/sig.der -binary -noverify -out " + dir + "/out.bin";
    if (content) {
        writeFile(dir + "/content.bin", *content);
        cmd += " -content " + dir + "/content.bin";
    }
    std::remove((dir + "/out.bin").c_str());
    int status = 0;
    std::string out = run(cmd, &status);
    if (status != 0) return "FAILED: " + out;
    return readFile(dir + "/out.bin");
}

// `openssl dgst -verify` of a bare signature with the certificate's key.
bool bareVerify(const std::string& dir, const std::string& certDer, const char* digest,
                const std::string& sig, const std::string& msg) {
    X509Ptr x = parseCert(certDer);
    if (!x) return false;
    FILE* f = fopen((dir + "/pub.pem").c_str(), "w");
    PEM_write_PUBKEY(f, X509_get0_pubkey(x.get()));
    fclose(f);
    writeFile(dir + "/bare.sig", sig);
    writeFile(dir + "/bare.msg", msg);
    int status = 0;
    std::string out = run(std::string(OPENSSL_CLI) + " dgst -" + digest + " -verify " + dir +
                              "/pub.pem -signature " + dir + "/bare.sig " + dir + "/bare.msg",
                          &status);
    return status == 0 && out.find("Verified OK") != std::string::npos;
}

// What the signed data names: the digest of its signer and the certificate
// it carries.
struct SignedDataFacts {
    std::string digest, certificate;
};
SignedDataFacts factsOf(const std::string& signedData) {
    SignedDataFacts facts;
    const auto* p = reinterpret_cast<const unsigned char*>(signedData.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signedData.size()));
    if (p7 == nullptr) return facts;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers != nullptr && sk_PKCS7_SIGNER_INFO_num(signers) == 1) {
        X509_ALGOR* dig = nullptr;
        PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(signers, 0), nullptr, &dig, nullptr);
        const ASN1_OBJECT* obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
        facts.digest = OBJ_nid2ln(OBJ_obj2nid(obj));
    }
    if (PKCS7_type_is_signed(p7) && p7->d.sign->cert != nullptr &&
        sk_X509_num(p7->d.sign->cert) == 1)
        facts.certificate = der(sk_X509_value(p7->d.sign->cert, 0));
    PKCS7_free(p7);
    return facts;
}

// ------------------------------------------------------------- fixtures

// One token with an RSA pair made with CKA_PRIVATE false and two
// certificates: Alice's for that pair, Bob's for a key elsewhere.
class Pkcs11E2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_road = new Road;
        Authority ca(s_road->dir());
        {
            TokenWriter token(s_road->dir());
            ASSERT_TRUE(token.ok()) << token.log();
            PkeyPtr alice = token.generateRsa(2048, "alice", false);
            ASSERT_TRUE(alice);
            s_alice = issue(alice.get(),
                            {{"CN", "Alice Signer"},
                             {"C", "CN"},
                             {"O", "Sealgate Test"},
                             {"OU", "Signing"},
                             {"emailAddress", "alice@example.com"}},
                            "0ABC12", ca.key.get(), ca.cert.get());
            PkeyPtr other(EVP_RSA_gen(1024));
            s_bob = issue(other.get(), {{"CN", "Bob Other"}, {"C", "US"}}, "1234", ca.key.get(),
                          ca.cert.get());
            ASSERT_TRUE(token.addCert(s_alice, "alice"));
            ASSERT_TRUE(token.addCert(s_bob, "bob"));
        }
        ASSERT_TRUE(s_road->start({{"SOFTHSM2_CONF", s_road->dir() + "/softhsm2.conf"}}))
            << s_road->output();
        s_ready = true;
    }
    static void TearDownTestSuite() {
        delete s_road;
        s_road = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_ready) << "the token or the service did not come up"; }

    // A session of its own for each test, with the module as its provider 0
    // and Alice's certificate selected.
    void selectAlice(const std::string& id) {
        ASSERT_EQ(s_road->getProvider(id, SOFTHSM2_MODULE)["pid"], 0) << s_road->output();
        Json::Value list = s_road->list(id);
        ASSERT_EQ(list["code"], 0) << list;
        int certid = Road::certidOf(list, "Alice Signer");
        ASSERT_GE(certid, 0) << list;
        ASSERT_EQ(s_road->select(id, certid)["code"], 0);
    }

    static Road* s_road;
    static std::string s_alice, s_bob;
    static bool s_ready;
};
bool Pkcs11E2E::s_ready = false;
Road* Pkcs11E2E::s_road = nullptr;
std::string Pkcs11E2E::s_alice, Pkcs11E2E::s_bob;

TEST_F(Pkcs11E2E, ProviderLoadedOnceAndNumberedPerSession) {
    Road& road = *s_road;
    // Whatever loaded the module before, a session numbers it 0 on first ask.
    EXPECT_EQ(compact(road.getProvider("prov-a", SOFTHSM2_MODULE)),
              R"({"code":0,"pcode":0,"pid":0})");
    // Asked again by the same session: the same provider, code 6.
    EXPECT_EQ(compact(road.getProvider("prov-a", SOFTHSM2_MODULE)),
              R"({"code":6,"pcode":0,"pid":0})");
    // A second session gets its own number for the same provider.
    EXPECT_EQ(compact(road.getProvider("prov-b", SOFTHSM2_MODULE)),
              R"({"code":0,"pcode":0,"pid":0})");
    // Both sessions list the same token through it.
    EXPECT_EQ(road.list("prov-a")["certnumber"], 2);
    EXPECT_EQ(road.list("prov-b")["certnumber"], 2);

    // A module that is not there, a library that is no PKCS#11 module, and
    // a type given as a text.
    EXPECT_EQ(compact(road.getProvider("prov-a", road.dir() + "/missing.so")),
              R"({"code":2,"pcode":0,"pid":-1})");
    EXPECT_EQ(compact(road.getProvider("prov-a", road.dir() + "/softhsm2.conf")),
              R"({"code":2,"pcode":0,"pid":-1})");
    Json::Value textType;
    textType["pcode"] = 0;
    textType["name"] = SOFTHSM2_MODULE;
    textType["type"] = "4";
    EXPECT_EQ(compact(road.post("prov-a", textType)), R"({"code":-2,"pcode":0,"pid":-1})");

    // The encrypted GET road to the same provider.
    Json::Value c;
    c["pcode"] = 0;
    c["name"] = SOFTHSM2_MODULE;
    c["type"] = 4;
    EXPECT_EQ(compact(road.get("prov-c", c)), R"({"code":0,"pcode":0,"pid":0})");
    EXPECT_EQ(compact(road.get("prov-c", c)), R"({"code":6,"pcode":0,"pid":0})");
}

TEST_F(Pkcs11E2E, ListsNarrowedByQueries) {
    Road& road = *s_road;
    ASSERT_EQ(road.getProvider("lists", SOFTHSM2_MODULE)["pid"], 0);

    Json::Value all = road.list("lists");
    EXPECT_EQ(all["code"], 0);
    ASSERT_EQ(all["certnumber"], 2) << all;
    std::map<std::string, std::string> pubs;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(all["certlist"][i]["certid"], i);
        pubs[all["certlist"][i]["name"].asString()] = all["certlist"][i]["pub"].asString();
    }
    EXPECT_EQ(pubs["Alice Signer"], base64(s_alice));
    EXPECT_EQ(pubs["Bob Other"], base64(s_bob));

    struct Case {
        const char* query;
        const char* listed;  // the one name listed, or "" for none
    };
    const Case cases[] = {
        {R"({"cn":"alice signer"})", "Alice Signer"},
        {R"({"CN":"ALICE SIGNER"})", "Alice Signer"},
        {R"({"cn":"alice"})", ""},                                      // no prefix matching
        {R"({"cn":"Bob Other","CN":"alice signer"})", "Alice Signer"},  // the upper-case name wins
        {R"({"sn":"000abc12"})", "Alice Signer"},                       // leading zeros and case
        {R"({"SN":"0ABC12"})", "Alice Signer"},
        {R"({"sn":"abc1"})", ""},
        {R"({"sn":"001234"})", "Bob Other"},
        {R"({"c":"cn"})", "Alice Signer"},  // the country narrows a PKCS#11 list
        {R"({"C":"us"})", "Bob Other"},
        {R"({"c":"DE"})", ""},
        {R"({"cn":"bob other","c":"CN"})", ""},
        {R"({"o":"SEALGATE TEST","e":"Alice@Example.com"})", "Alice Signer"},
        {R"({"ou":"Signing "})", "Alice Signer"},  // each unit ends in a blank
        {R"({"subject":"CN=Alice Signer"})", ""},  // candidates carry no subject
    };
    for (const Case& c : cases) {
        Json::Value reply = road.list("lists", parseJson(c.query));
        if (*c.listed == '\0') {
            EXPECT_EQ(compact(reply), R"({"certnumber":0,"code":-2,"pcode":5,"pid":0})") << c.query;
        } else {
            EXPECT_EQ(reply["code"], 0) << c.query;
            ASSERT_EQ(reply["certnumber"], 1) << c.query << reply;
            EXPECT_EQ(reply["certlist"][0]["name"], c.listed) << c.query;
            EXPECT_EQ(reply["certlist"][0]["certid"], 0) << c.query;
            EXPECT_EQ(reply["certlist"][0]["pub"], pubs[c.listed]) << c.query;
        }
    }
}

TEST_F(Pkcs11E2E, SelectionInformationAndTheOtherProviderCommands) {
    Road& road = *s_road;
    const std::string id = "select";
    ASSERT_EQ(road.getProvider(id, SOFTHSM2_MODULE)["pid"], 0);
    Json::Value list = road.list(id);
    const int alice = Road::certidOf(list, "Alice Signer");
    ASSERT_GE(alice, 0) << list;

    Json::Value info;
    info["ccode"] = 0;
    info["pid"] = 0;
    // Nothing selected yet, then out of range: nothing selected either.
    EXPECT_EQ(road.post(id, info)["code"], -2);
    EXPECT_EQ(compact(road.select(id, 2)), R"({"certid":2,"code":-2,"pcode":6,"pid":0})");
    EXPECT_EQ(road.select(id, -1)["code"], -2);
    EXPECT_EQ(road.post(id, info)["code"], -2);

    EXPECT_EQ(compact(road.select(id, alice)),
              "{\"certid\":" + std::to_string(alice) + ",\"code\":0,\"pcode\":6,\"pid\":0}");
    Json::Value reply = road.post(id, info);
    EXPECT_EQ(reply["code"], 1);
    Json::Value expected;
    expected["c"] = "CN";
    expected["cn"] = "Alice Signer";
    expected["e"] = "alice@example.com";
    expected["o"] = "Sealgate Test";
    expected["ou"] = "Signing ";
    expected["pub"] = base64(s_alice);
    expected["sn"] = "0ABC12";
    expected["subject"] = "";
    EXPECT_EQ(reply["certinfo"], expected) << reply;

    // Export hands the certificate out Base64-encoded twice.
    Json::Value exp;
    exp["pcode"] = 3;
    exp["pid"] = 0;
    exp["certid"] = alice;
    reply = road.post(id, exp);
    EXPECT_EQ(reply["code"], 0);
    EXPECT_EQ(unbase64(unbase64(reply["data"].asString())), s_alice);
    exp["certid"] = 2;
    EXPECT_EQ(road.post(id, exp)["code"], -2);
    // Deleting is not offered, nor counting keys on a PKCS#11 provider.
    Json::Value del;
    del["pcode"] = 4;
    del["pid"] = 0;
    del["certid"] = alice;
    EXPECT_EQ(road.post(id, del)["code"], -1);
    Json::Value keys;
    keys["pcode"] = 7;
    keys["pid"] = 0;
    keys["type"] = 0;
    EXPECT_EQ(compact(road.post(id, keys)), R"({"code":-1,"pid":7})");
}

// Every signature form, checked by openssl and by the service's verify.
TEST_F(Pkcs11E2E, SignaturesVerifyWithOpenssl) {
    Road& road = *s_road;
    const std::string id = "sign";
    selectAlice(id);
    const std::string& dir = road.dir();

    struct Case {
        int flags;
        const char* digest;  // as openssl names it
        enum { kAttached, kDetached, kBare } form;
    };
    const Case cases[] = {
        {0, "sha1", Case::kAttached},        {16, "sha1", Case::kDetached},
        {32, "sha1", Case::kBare},           {6, "sha256", Case::kAttached},
        {6 + 16, "sha256", Case::kDetached}, {6 + 32, "sha256", Case::kBare},
        {4, "sha1", Case::kAttached},  // SHA1RSA on PKCS#11 signs with SHA-1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        Json::Value reply = road.post(id, Road::signCommand(kMessage, c.flags));
        ASSERT_EQ(reply["code"], 0) << reply;
        const std::string sig = unbase64(reply["signed"].asString());
        ASSERT_FALSE(sig.empty()) << reply;
        if (c.form == Case::kBare) {
            EXPECT_EQ(sig.size(), 256u);
            EXPECT_TRUE(bareVerify(dir, s_alice, c.digest, sig, kMessage));
            EXPECT_FALSE(bareVerify(dir, s_alice, c.digest, sig, kMessage + "x"));
        } else {
            const bool detached = c.form == Case::kDetached;
            EXPECT_EQ(cmsVerify(dir, sig, detached ? &kMessage : nullptr), kMessage);
            const std::string other = kMessage + "x";
            if (detached) {
                EXPECT_EQ(cmsVerify(dir, sig, &other).rfind("FAILED", 0), 0u);
            }
            SignedDataFacts facts = factsOf(sig);
            EXPECT_EQ(facts.digest, c.digest);
            EXPECT_EQ(facts.certificate, s_alice);
        }
        // The service's own verify agrees, and refuses another message
        // where the message counts.
        EXPECT_EQ(compact(road.verify(id, sig, c.flags, kMessage)),
                  R"({"ccode":2,"code":0,"pid":0,"verify":1})");
        if (c.form != Case::kAttached) {
            EXPECT_EQ(road.verify(id, sig, c.flags, "other")["code"], 3);
        }
        std::string broken = sig;
        broken[broken.size() - 3] ^= 0x5a;
        EXPECT_EQ(road.verify(id, broken, c.flags, kMessage)["verify"], 0);
    }

    // Empty data is not signed.
    EXPECT_EQ(compact(road.post(id, Road::signCommand("", 0))),
              R"({"ccode":1,"code":-2,"pid":0,"signed":""})");
}

// A document signed by its digest on a PKCS#11 token, for every SHA digest:
// detached signed data that openssl cms accepts over the document, or the
// bare signature that openssl pkeyutl accepts over the digest.
TEST_F(Pkcs11E2E, SignsADocumentByItsDigest) {
    Road& road = *s_road;
    const std::string id = "sign-digest";
    selectAlice(id);
    auto signDigest = [&](const std::string& digest, const std::string& alg,
                          const std::string& form) {
        return road.post(id, parseJson(R"({"ccode":6,"pid":0,"digest":")" + base64(digest) +
                                       R"(","alg":")" + alg + R"(","form":")" + form + R"("})"));
    };
    for (const char* alg : {"sha256", "sha384", "sha512", "sha1"})
        for (const char* form : {"cms", "raw"}) {
            SCOPED_TRACE(std::string(alg) + " " + form);
            Json::Value reply = signDigest(oracle::digest(alg, kMessage), alg, form);
            ASSERT_EQ(reply["code"], 0) << reply;
            const std::string sig = unbase64(reply["signed"].asString());
            EXPECT_EQ(
                oracle::rsaDigestSignatureFault(road.dir(), s_alice, alg, form, kMessage, sig), "");
            if (form == std::string("cms")) {
                EXPECT_EQ(factsOf(sig).certificate, s_alice);
            }
        }
    const std::string sha384 = oracle::digest("sha384", kMessage);
    for (const char* form : {"cms", "raw"})
        EXPECT_EQ(compact(signDigest(sha384.substr(16), "sha384", form)),
                  R"({"ccode":6,"code":-2,"pid":0,"signed":""})")
            << form;
}

// A page's road by encrypted GET: provider, list, then selection and
// signature in one request.
TEST_F(Pkcs11E2E, EncryptedGetRoadSigns) {
    Road& road = *s_road;
    const std::string id = "get-road";
    Json::Value c;
    c["pcode"] = 0;
    c["name"] = SOFTHSM2_MODULE;
    c["type"] = 4;
    ASSERT_EQ(road.get(id, c)["code"], 0);
    Json::Value l;
    l["pcode"] = 5;
    l["pid"] = 0;
    l["query"]["CN"] = "alice signer";
    Json::Value list = road.get(id, l);
    ASSERT_EQ(list["certnumber"], 1) << list;

    Json::Value s = Road::signCommand(kMessage, 6);
    s["pcode"] = 6;
    s["type"] = 0;
    s["certid"] = 0;
    Json::Value reply = road.get(id, s);
    ASSERT_EQ(reply["code"], 0) << reply;
    EXPECT_EQ(reply["ccode"], 1);
    const std::string sig = unbase64(reply["signed"].asString());
    EXPECT_EQ(cmsVerify(road.dir(), sig, nullptr), kMessage);
    EXPECT_EQ(factsOf(sig).digest, "sha256");

    Json::Value v;
    v["ccode"] = 2;
    v["pid"] = 0;
    v["signed"] = base64(sig);
    v["flags"] = 6;
    EXPECT_EQ(road.get(id, v)["verify"], 1);
}

TEST_F(Pkcs11E2E, EncryptionRoundTrips) {
    Road& road = *s_road;
    const std::string id = "crypt";
    selectAlice(id);

    Json::Value enc;
    enc["ccode"] = 3;
    enc["pid"] = 0;
    enc["plain"] = "abc";  // the text's own bytes, not Base64
    enc["type"] = 0;
    Json::Value reply = road.post(id, enc);
    ASSERT_EQ(reply["code"], 0) << reply;
    const std::string cipher = unbase64(reply["cipher"].asString());
    EXPECT_EQ(cipher.size(), 256u);

    auto decrypt = [&](const std::string& bytes) {
        Json::Value dec;
        dec["ccode"] = 4;
        dec["pid"] = 0;
        dec["cipher"] = base64(bytes);
        dec["type"] = 0;
        return road.post(id, dec);
    };
    EXPECT_EQ(compact(decrypt(cipher)), R"({"ccode":4,"code":0,"pid":0,"plain":"abc"})");

    // A cipher text that openssl made with the certificate's key.
    const std::string& dir = road.dir();
    writeFile(dir + "/alice.der", s_alice);
    writeFile(dir + "/plain.txt", "made by openssl");
    int status = 0;
    std::string out =
        run(std::string(OPENSSL_CLI) + " x509 -inform DER -in " + dir + "/alice.der -out " + dir +
                "/alice.pem && " + OPENSSL_CLI + " pkeyutl -encrypt -certin -inkey " + dir +
                "/alice.pem -pkeyopt rsa_padding_mode:pkcs1 -in " + dir + "/plain.txt -out " + dir +
                "/cipher.bin",
            &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(decrypt(readFile(dir + "/cipher.bin"))["plain"], "made by openssl");

    // Something that is no cipher text of this key.
    EXPECT_EQ(compact(decrypt(std::string(256, '\x07'))),
              R"({"ccode":4,"code":5,"pid":0,"plain":""})");

    // GBK bytes (not UTF-8) are encrypted as sent and come back unchanged.
    const std::string gbk = "\xC4\xE3\xBA\xC3 ok";
    Json::Value sealed = parseJson(road.postRaw(
        R"({"id":"crypt","data":{"ccode":3,"pid":0,"type":0,"plain":")" + gbk + R"("}})"));
    ASSERT_EQ(sealed["code"], 0) << sealed;
    const std::string body =
        road.postRaw(R"({"id":"crypt","data":{"ccode":4,"pid":0,"type":0,"cipher":")" +
                     sealed["cipher"].asString() + R"("}})");
    EXPECT_EQ(body, R"({"ccode":4,"code":0,"pid":0,"plain":")" + gbk + R"("})");
}

// Every list opens a session; the old ones must close, or the token runs
// out. The selection made before the lists keeps working through them.
TEST_F(Pkcs11E2E, RepeatedListsKeepWorking) {
    Road& road = *s_road;
    const std::string id = "repeat";
    selectAlice(id);
    for (int i = 0; i < 50; ++i) {
        Json::Value reply = road.list(id);
        ASSERT_EQ(reply["code"], 0) << "list " << i << ": " << reply;
        ASSERT_EQ(reply["certnumber"], 2) << "list " << i;
    }
    Json::Value reply = road.post(id, Road::signCommand(kMessage, 0));
    ASSERT_EQ(reply["code"], 0) << reply;
    EXPECT_EQ(cmsVerify(road.dir(), unbase64(reply["signed"].asString()), nullptr), kMessage);
}

// A token whose keys are private, as tokens make them by default: the
// service never logs in, so the token does not let it use them.
class Pkcs11PrivateKeysE2E : public ::testing::Test {
protected:
    void SetUp() override {
        Authority ca(m_road.dir());
        {
            TokenWriter token(m_road.dir());
            ASSERT_TRUE(token.ok()) << token.log();
            PkeyPtr key = token.generateRsa(1024, "locked", true);
            ASSERT_TRUE(key);
            m_cert = issue(key.get(), {{"CN", "Locked Key"}}, "05", ca.key.get(), ca.cert.get());
            ASSERT_TRUE(token.addCert(m_cert, "locked"));
        }
        ASSERT_TRUE(m_road.start({{"SOFTHSM2_CONF", m_road.dir() + "/softhsm2.conf"}}))
            << m_road.output();
    }
    Road m_road;
    std::string m_cert;
};

TEST_F(Pkcs11PrivateKeysE2E, RefusalsAreAnsweredWithCodes) {
    const std::string id = "locked";
    ASSERT_EQ(m_road.getProvider(id, SOFTHSM2_MODULE)["code"], 0) << m_road.output();
    Json::Value list = m_road.list(id);
    ASSERT_EQ(list["certnumber"], 1) << list;  // certificates are public objects
    ASSERT_EQ(m_road.select(id, 0)["code"], 0);

    // The private key is invisible without a login and nobody can be asked
    // for the PIN here: CKR_USER_NOT_LOGGED_IN with nothing signed.
    for (int flags : {0, 16, 32, 6}) {
        EXPECT_EQ(compact(m_road.post(id, Road::signCommand(kMessage, flags))),
                  R"({"ccode":1,"code":257,"pid":0,"signed":""})")
            << flags;
    }
    Json::Value dec;
    dec["ccode"] = 4;
    dec["pid"] = 0;
    dec["cipher"] = base64(std::string(128, '\x01'));
    dec["type"] = 0;
    EXPECT_EQ(m_road.post(id, dec)["code"], 5);
    // Key generation needs a login too: no request, CKR_USER_NOT_LOGGED_IN.
    Json::Value csr;
    csr["pcode"] = 1;
    csr["pid"] = 0;
    csr["csrinfo"]["CN"] = "Never";
    EXPECT_EQ(compact(m_road.post(id, csr)), R"({"code":257,"csr":"","pcode":1,"pid":0})");
    // Importing a certificate without a key for it on the token.
    Json::Value imp;
    imp["pcode"] = 2;
    imp["pid"] = 0;
    imp["data"] = base64(m_cert);
    imp["format"] = 0;
    EXPECT_EQ(m_road.post(id, imp)["code"], -2);

    // The service is still there and still lists the token.
    EXPECT_TRUE(m_road.answersVersion());
    EXPECT_EQ(m_road.list(id)["certnumber"], 1);
}

// setPin on a token whose keys are private: the login holds for the key
// afterwards, in every session; wrong PINs from one origin make it wait.
TEST_F(Pkcs11PrivateKeysE2E, SetPinThenSignAndRepeatedWrongPinsWait) {
    const std::string shop = "https://shop.example", bank = "https://bank.example";
    auto setPin = [](const std::string& pin) {
        return R"({"ccode":5,"pid":0,"pin":")" + pin + R"("})";
    };
    for (const std::string& origin : {shop, bank}) {
        ASSERT_EQ(m_road.postFrom(origin, "p", getProvider(SOFTHSM2_MODULE, 4))["code"], 0);
        ASSERT_EQ(m_road.postFrom(origin, "p", listCerts(0))["certnumber"], 1);
        ASSERT_EQ(m_road.postFrom(origin, "p", selectCert(0, 0, 0))["code"], 0);
    }
    const std::string sign = compact(Road::signCommand(kMessage, 0));
    EXPECT_EQ(compact(m_road.postFrom(shop, "p", setPin("000000"))),
              R"({"ccode":5,"code":160,"pid":0})");
    EXPECT_EQ(compact(m_road.postFrom(shop, "p", setPin("111111"))),
              R"({"ccode":5,"code":160,"pid":0})");
    // Too soon: the right PIN is not presented either, so the key stays hidden.
    EXPECT_EQ(compact(m_road.postFrom(shop, "p", setPin(kUserPin))),
              R"({"ccode":5,"code":160,"pid":0})");
    EXPECT_EQ(m_road.postFrom(shop, "p", sign)["code"], 257);
    // Selected, then setPin, then sign; the other origin's session uses the login too.
    EXPECT_EQ(compact(m_road.postFrom(bank, "p", setPin(kUserPin))),
              R"({"ccode":5,"code":0,"pid":0})");
    for (const std::string& origin : {bank, shop}) {
        Json::Value reply = m_road.postFrom(origin, "p", sign);
        ASSERT_EQ(reply["code"], 0) << origin << reply;
        EXPECT_EQ(cmsVerify(m_road.dir(), unbase64(reply["signed"].asString()), nullptr), kMessage);
    }
}

// A maker-style module in front of SoftHSM2 that logs in by itself and holds
// at most four sessions: the road of a certificate request.
class Pkcs11LoginModuleE2E : public ::testing::Test {
protected:
    void SetUp() override {
        m_ca = std::make_unique<Authority>(m_road.dir());
        {
            TokenWriter token(m_road.dir());
            ASSERT_TRUE(token.ok()) << token.log();
            PkeyPtr other(EVP_RSA_gen(1024));
            m_listed = issue(other.get(), {{"CN", "Already There"}}, "07", m_ca->key.get(),
                             m_ca->cert.get());
            ASSERT_TRUE(token.addCert(m_listed, "there"));
        }
        ASSERT_TRUE(m_road.start({{"SOFTHSM2_CONF", m_road.dir() + "/softhsm2.conf"},
                                  {"P11SHIM_PIN", kUserPin},
                                  {"P11SHIM_MAX_SESSIONS", "4"}}))
            << m_road.output();
        ASSERT_EQ(m_road.getProvider(kId, LOGIN_SHIM_MODULE)["code"], 0) << m_road.output();
    }
    static constexpr const char* kId = "maker";
    Road m_road;
    std::unique_ptr<Authority> m_ca;
    std::string m_listed;
};

TEST_F(Pkcs11LoginModuleE2E, RequestIssueImportAndSign) {
    const std::string& dir = m_road.dir();
    Json::Value csr;
    csr["pcode"] = 1;
    csr["pid"] = 0;
    csr["csrinfo"]["CN"] = "Carol Request";
    csr["csrinfo"]["O"] = "Sealgate Test";
    csr["csrinfo"]["C"] = "CN";
    csr["csrinfo"]["E"] = "carol@example.com";
    csr["csrinfo"]["keySize"] =
        1024;  // no "hash": SHA-256  // the key has 2048 bits whatever is asked
    // No session before the first list: nothing is made.
    EXPECT_EQ(compact(m_road.post(kId, csr)), R"({"code":-2,"csr":"","pcode":1,"pid":0})");

    ASSERT_EQ(m_road.list(kId)["certnumber"], 1);
    Json::Value reply = m_road.post(kId, csr);
    ASSERT_EQ(reply["code"], 0) << reply << m_road.output();
    const std::string request = unbase64(reply["csr"].asString());
    ASSERT_FALSE(request.empty());
    writeFile(dir + "/req.der", request);
    int status = 0;
    std::string out = run(
        std::string(OPENSSL_CLI) + " req -inform DER -in " + dir + "/req.der -noout -verify -text",
        &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(
        out.find("CN = Carol Request, C = CN, O = Sealgate Test, emailAddress = carol@example.com"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
    EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;

    // The test authority issues the certificate; the page imports it.
    out = run(std::string(OPENSSL_CLI) + " x509 -req -inform DER -in " + dir + "/req.der -CA " +
                  dir + "/ca.pem -CAkey " + dir +
                  "/ca.key -set_serial 0x00C0FFEE -days 1 -outform DER -out " + dir + "/carol.der",
              &status);
    ASSERT_EQ(status, 0) << out;
    const std::string carol = readFile(dir + "/carol.der");
    Json::Value imp;
    imp["pcode"] = 2;
    imp["pid"] = 0;
    imp["data"] = base64(carol);
    imp["format"] = 0;
    EXPECT_EQ(compact(m_road.post(kId, imp)), R"({"code":0,"pcode":2,"pid":0})");
    // A certificate whose key is not on the token is refused, with a log
    // line, and nothing is added.
    imp["data"] = base64(m_listed);
    EXPECT_EQ(m_road.post(kId, imp)["code"], -2);
    EXPECT_NE(
        m_road.output().find(
            "impCert refused: the certificate cannot be read or its public key is no key pair's"),
        std::string::npos)
        << m_road.output();
    EXPECT_EQ(m_road.list(kId)["certnumber"], 2);

    Json::Value list = m_road.list(kId, parseJson(R"({"sn":"c0ffee"})"));
    ASSERT_EQ(list["certnumber"], 1) << list;
    EXPECT_EQ(list["certlist"][0]["name"], "Carol Request");
    EXPECT_EQ(list["certlist"][0]["pub"], base64(carol));
    ASSERT_EQ(m_road.select(kId, 0)["code"], 0);
    for (int flags : {0, 6 + 32}) {
        reply = m_road.post(kId, Road::signCommand(kMessage, flags));
        ASSERT_EQ(reply["code"], 0) << reply;
        const std::string sig = unbase64(reply["signed"].asString());
        if (flags == 0) {
            EXPECT_EQ(cmsVerify(dir, sig, nullptr), kMessage);
            EXPECT_EQ(factsOf(sig).certificate, carol);
        } else {
            EXPECT_TRUE(bareVerify(dir, carol, "sha256", sig, kMessage));
        }
    }
}

// With four sessions at most, fifty lists pass only when each list's
// session closes once nothing uses it. A selection keeps its own session.
TEST_F(Pkcs11LoginModuleE2E, ListsReleaseSessionsOnATokenWithFewOfThem) {
    ASSERT_EQ(m_road.getProvider("holder", LOGIN_SHIM_MODULE)["code"], 0);
    ASSERT_EQ(m_road.list("holder")["certnumber"], 1);
    ASSERT_EQ(m_road.select("holder", 0)["code"], 0);
    Json::Value info;
    info["ccode"] = 0;
    info["pid"] = 0;
    for (int i = 0; i < 50; ++i) {
        Json::Value reply = m_road.list(kId);
        ASSERT_EQ(reply["code"], 0) << "list " << i << ": " << reply;
        ASSERT_EQ(reply["certnumber"], 1) << "list " << i;
        if (i % 10 == 0) {
            ASSERT_EQ(m_road.select(kId, 0)["code"], 0);
        }
    }
    // Both selections still read their certificate through their sessions.
    EXPECT_EQ(m_road.post(kId, info)["certinfo"]["cn"], "Already There");
    EXPECT_EQ(m_road.post("holder", info)["certinfo"]["cn"], "Already There");
}

}  // namespace

// A token pulled out and put back behind the maker-style module: the
// selection signs again without a new getProvider, and getProvider tells the
// page while the token is out.
TEST(Pkcs11RemovalE2E, ASelectionSignsAgainOnceTheTokenIsBack) {
    Road road;
    std::unique_ptr<Authority> ca = std::make_unique<Authority>(road.dir());
    std::string cert;
    {
        TokenWriter token(road.dir());
        ASSERT_TRUE(token.ok()) << token.log();
        PkeyPtr pub = token.generateRsa(2048, "dana", true);
        ASSERT_TRUE(pub);
        cert = issue(pub.get(), {{"CN", "Dana Signer"}}, "0D", ca->key.get(), ca->cert.get());
        ASSERT_TRUE(token.addCert(cert, "dana"));
    }
    const std::string pulled = road.dir() + "/pulled";
    ASSERT_TRUE(road.start({{"SOFTHSM2_CONF", road.dir() + "/softhsm2.conf"},
                            {"P11SHIM_PIN", kUserPin},
                            {"P11SHIM_REMOVED", pulled}}))
        << road.output();
    const std::string id = "dana";
    ASSERT_EQ(road.getProvider(id, LOGIN_SHIM_MODULE)["code"], 0) << road.output();
    ASSERT_EQ(road.list(id)["certnumber"], 1);
    ASSERT_EQ(road.select(id, 0)["code"], 0);
    const Json::Value sign = Road::signCommand(kMessage, 6 + 32);
    ASSERT_EQ(road.post(id, sign)["code"], 0);

    writeFile(pulled, "");
    EXPECT_EQ(compact(road.post(id, sign)), R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
    EXPECT_EQ(compact(road.getProvider(id, LOGIN_SHIM_MODULE)),
              R"({"code":)" + std::to_string(CKR_TOKEN_NOT_PRESENT) + R"(,"pcode":0,"pid":0})");
    EXPECT_EQ(road.getProvider("other", LOGIN_SHIM_MODULE)["code"],
              static_cast<int>(CKR_TOKEN_NOT_PRESENT));
    ASSERT_EQ(unlink(pulled.c_str()), 0);

    Json::Value reply = road.post(id, sign);
    ASSERT_EQ(reply["code"], 0) << reply << road.output();
    EXPECT_TRUE(
        bareVerify(road.dir(), cert, "sha256", unbase64(reply["signed"].asString()), kMessage));
    EXPECT_NE(road.output().find("PKCS#11 certificate found again in a new session"),
              std::string::npos)
        << road.output();
    EXPECT_EQ(road.post(id, parseJson(R"({"ccode":0,"pid":0})"))["certinfo"]["cn"], "Dana Signer");
    EXPECT_EQ(compact(road.getProvider(id, LOGIN_SHIM_MODULE)), R"({"code":6,"pcode":0,"pid":0})");
    EXPECT_EQ(road.getProvider("other", LOGIN_SHIM_MODULE)["code"], 0);
    EXPECT_EQ(road.list("other")["certnumber"], 1);
}
