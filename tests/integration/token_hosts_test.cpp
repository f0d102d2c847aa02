// Token libraries in processes of their own, through the real service: a
// library that crashes, aborts, exits, hangs or writes to standard output in
// a page's signing call costs that page its command (sign answers -1, the
// certificate list the token's failure code) and one log line; the service
// keeps serving, and the page's next command signs with the same selection
// on a new host.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <filesystem>

#include "JsonText.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"
#include "codec/SecretText.h"
#include "token/RemoteTokenBackend.h"

using namespace testsupport;

namespace {

const std::string kMessage = "signed while the library misbehaves";

struct Fault {
    const char* action;
    const char* logged;  // empty: the call may also succeed (stdout, see below)
};
// A library that closes the highest descriptor takes its host's socket when
// that is the highest (the software token), and a file of its own otherwise.
const Fault kFaults[] = {{"crash", "was ended by signal 11 (Segmentation fault) during Sign"},
                         {"abort", "was ended by signal 6 (Aborted) during Sign"},
                         {"exit", "ended with status 3 during Sign"},
                         {"hang", "Sign took longer than 1500 ms; its host (pid"},
                         {"stdout", ""}};

int version(const RunningService& r) {
    return parseJson(bodyOf(post("127.0.0.1", r.port(), R"({"interfacetype":1})")))["code"].asInt();
}

// Signs with each fault set by `setFault` (nullptr clears it): the page gets
// -1 and the log names the library and the call; the version query still
// answers, and with the fault gone the same selection signs again.
void SignThroughEveryFault(RunningService& r, const std::string& library,
                           const std::function<void(const char*)>& setFault) {
    const std::string signing = sign(0, kMessage, 0);
    ASSERT_EQ(r.post("page", signing)["code"].asInt(), 0) << r.service.output();
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.action);
        const size_t logged = r.service.output().size();
        setFault(f.action);
        const Json::Value reply = r.post("page", signing);
        EXPECT_EQ(version(r), 0);
        const std::string log = r.service.output().substr(logged);
        if (*f.logged || reply["code"].asInt() != 0) {
            EXPECT_EQ(compact(reply), R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
            EXPECT_NE(log.find("sealgate-service: token library " + library + ": "),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(f.logged), std::string::npos) << log;
        }
        setFault(nullptr);
        const Json::Value again = r.post("page", signing);
        EXPECT_EQ(again["code"].asInt(), 0) << again << r.service.output().substr(logged);
        EXPECT_FALSE(again["signed"].asString().empty());
    }
    EXPECT_EQ(kill(r.service.pid(), 0), 0);
}

TEST(TokenHosts, TheSoftwareTokenFailingInEveryWayLeavesTheServiceServing) {
    SoftToken token;
    ASSERT_EQ(token.demo().status, 0);
    RunningService r;
    ASSERT_TRUE(r.start(R"({"pin":{"present_empty":true},"tokens":{"call_timeout_ms":1500}})",
                        {{"SOFTSKF_DIR", token.dir()}}));
    ASSERT_EQ(r.post("page", getProvider(SOFTSKF_LIB, 3))["code"].asInt(), 0);
    ASSERT_EQ(r.post("page", listCerts(0))["certnumber"].asInt(), 3);
    ASSERT_EQ(r.post("page", selectCert(0, 1, 1))["code"].asInt(), 0);  // RSA-SIGN
    SignThroughEveryFault(r, SOFTSKF_LIB, [&](const char* action) {
        token.admin(action ? std::string("fault SKF_RSASignData ") + action : "fault clear");
    });

    // A command that passes the token's code on gets SAR_FAIL.
    token.admin("fault SKF_EnumContainer abort");
    EXPECT_EQ(r.post("page", listCerts(0))["code"].asInt(), 0x0A000001);
    token.admin("fault clear");
    EXPECT_EQ(r.post("page", listCerts(0))["certnumber"].asInt(), 3);

    // Another page on the same token meanwhile works on a host of its own.
    ASSERT_EQ(r.post("other", getProvider(SOFTSKF_LIB, 3))["code"].asInt(), 0);
    token.admin("fault SKF_RSASignData abort");
    EXPECT_EQ(r.post("page", sign(0, kMessage, 0))["code"].asInt(), -1);
    token.admin("fault clear");
    EXPECT_EQ(r.post("other", listCerts(0))["certnumber"].asInt(), 3);
}

#ifdef LOGIN_SHIM_MODULE
// A SoftHSM2 token with one RSA key pair and its certificate, made through a
// token host as the service would make it.
void ProvisionSoftHsm(const TempDir& dir) {
    TokenHostOptions options;
    options.program = SEALGATE_TOKEN_HOST_BIN;
    TokenResult started;
    auto b = RemoteTokenBackend::Start(kTokenPkcs11, LibraryFile::OpenPath(LOGIN_SHIM_MODULE),
                                       options, started);
    ASSERT_TRUE(b);
    std::vector<TokenCertificate> certs;
    ASSERT_TRUE(b->ListCertificates(certs).ok());
    csr_t request;
    request.CN = "Host Fault";
    request.hash = HASH_SHA256;
    std::string der;
    ASSERT_TRUE(b->GenerateRequest(request, der).ok());
    const std::string o = OPENSSL_CLI;
    for (const std::string& command :
         {o + " req -x509 -newkey rsa:2048 -nodes -subj /CN=CA -days 1 -keyout " +
              dir.path("ca.key") + " -out " + dir.path("ca.pem"),
          o + " x509 -req -inform DER -in " + dir.write("req.der", der) + " -CA " +
              dir.path("ca.pem") + " -CAkey " + dir.path("ca.key") + " -days 1 -outform DER -out " +
              dir.path("cert.der")})
        ASSERT_EQ(runCommand(command).status, 0) << command;
    TokenImport import;
    import.certificate = readFile(dir.path("cert.der"));
    ASSERT_TRUE(b->Import(import).ok());
}

TEST(TokenHosts, APkcs11ModuleFailingInEveryWayLeavesTheServiceServing) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("tokens"));
    dir.write("softhsm2.conf", "directories.tokendir = " + dir.path("tokens") +
                                   "\nobjectstore.backend = file\nlog.level = ERROR\n");
    const std::string faults = dir.write("faults", "");
    const std::map<std::string, std::string> env = {{"SOFTHSM2_CONF", dir.path("softhsm2.conf")},
                                                    {"P11SHIM_PIN", "123456"},
                                                    {"P11SHIM_FAULT", faults}};
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(runCommand(std::string(SOFTHSM2_UTIL) +
                         " --init-token --free --label faults --so-pin 12345678 --pin 123456")
                  .status,
              0);
    ProvisionSoftHsm(dir);

    RunningService r;
    ASSERT_TRUE(r.start(R"({"tokens":{"call_timeout_ms":1500}})", env));
    ASSERT_EQ(r.post("page", getProvider(LOGIN_SHIM_MODULE, 4))["code"].asInt(), 0)
        << r.service.output();
    ASSERT_EQ(r.post("page", listCerts(0))["certnumber"].asInt(), 1);
    ASSERT_EQ(r.post("page", selectCert(0, 0, 0))["code"].asInt(), 0);
    SignThroughEveryFault(r, LOGIN_SHIM_MODULE, [&](const char* action) {
        writeFile(faults, action ? std::string("C_Sign ") + action + "\n" : "");
    });
    for (const auto& entry : env) unsetenv(entry.first.c_str());
}
#endif

}  // namespace
