// softskf-admin from the command line, the demo token, and the exported
// symbols of every library variant.
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "SkfFixture.h"

namespace softskf_test {
namespace {

// Reads one name per line and skips blank lines, which would otherwise count as an export with an
// empty name.
std::set<std::string> documentedExports() {
    std::set<std::string> names;
    std::ifstream in(SOFTSKF_EXPORTS);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) names.insert(line);
    return names;
}

// Lists what the library file itself defines for the dynamic linker. In this nm format the symbol
// name is the first field of each line, so the rest of the line is dropped.
std::set<std::string> dynamicSymbols(const std::string& lib) {
    std::set<std::string> names;
    std::istringstream out(testsupport::runCommand("nm -D --defined-only --format=posix " +
                                                   testsupport::shellQuote(lib))
                               .out);
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        names.insert(name);
    }
    return names;
}

TEST(SoftSkfExports, EachVariantExportsExactlyTheDocumentedNames) {
    // missing is the one name a variant leaves out, or null for the full library.
    struct Case {
        const char* lib;
        const char* missing;
    } cases[] = {{SOFTSKF_LIB, nullptr},
                 {SOFTSKF_NOENUMDEV_LIB, "SKF_EnumDev"},
                 {SOFTSKF_NOIMPORTECCPAIR_LIB, "SKF_ImportECCKeyPair"},
                 {SOFTSKF_NOECCSIGNHASH_LIB, "SKF_ECCSignHash"},
                 {SOFTSKF_NOECCSIGNDATA_LIB, "SKF_ECCSignData"}};
    std::set<std::string> all = documentedExports();
    // A fixed count catches a documentation file that is absent or cut short, which would
    // otherwise weaken the comparisons below.
    ASSERT_EQ(all.size(), 43u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lib);
        std::set<std::string> expected = all;
        if (c.missing) expected.erase(c.missing);
        // Comparing whole sets finds surplus symbols as well as absent ones.
        EXPECT_EQ(dynamicSymbols(c.lib), expected);
        SkfLib lib(c.lib);
        ASSERT_TRUE(lib.loaded());
        // Looks each name up in the loaded library too, as a caller would; only the left-out name
        // may give null.
        for (const auto& name : all)
            EXPECT_EQ(lib.sym(name.c_str()) != nullptr, expected.count(name) == 1) << name;
    }
}

// softskf-admin with the token folder in $SOFTSKF_DIR instead of --dir.
std::string adminWithEnv(const std::string& dir, const std::string& args, int* status) {
    // The assignment in front of the command sets the variable for that process only. args is not
    // quoted, so the shell splits it into words.
    AdminResult r = testsupport::runCommand("SOFTSKF_DIR=" + testsupport::shellQuote(dir) + " " +
                                            testsupport::shellQuote(SOFTSKF_ADMIN) + " " + args);
    *status = r.status;
    return r.out;
}

// Returns null if the text holds no certificate; otherwise the caller owns the result and frees it
// with X509_free. The BIO reads straight from pem without copying it.
X509* pemCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

TEST(SoftSkfDemo, DemoTokenIsWhatTheServiceStartsWith) {
    SoftToken token;
    const std::string dir = token.dir();
    int status = -1;
    std::string out = adminWithEnv(dir, "demo", &status);  // as scripts/run calls it
    ASSERT_EQ(status, 0) << out;
    // Runs the same command again on the directory that now holds a token.
    adminWithEnv(dir, "demo", &status);
    EXPECT_EQ(status, 1);  // an existing token is never overwritten

    // The library runs inside this process, so the variable must be set here as well before its
    // first call.
    setenv("SOFTSKF_DIR", dir.c_str(), 1);
    SkfLib lib(SOFTSKF_LIB);
    char names[256];
    ULONG len = sizeof names;
    ASSERT_EQ(SKF_FN(lib, SKF_EnumDev)(TRUE, names, &len), SAR_OK);
    // Each name ends with a zero byte and the list with one more: 8 + 1 + 1 = 10. The explicit
    // length keeps those zeros in the expected string.
    EXPECT_EQ(std::string(names, len), std::string("softskf0\0\0", 10));
    DEVHANDLE dev;
    HAPPLICATION app;
    // names still holds the device list, and its first zero byte makes it read as the single name
    // softskf0.
    ASSERT_EQ(SKF_FN(lib, SKF_ConnectDev)(names, &dev), SAR_OK);
    ASSERT_EQ(SKF_FN(lib, SKF_OpenApplication)(dev, const_cast<char*>("SEALGATE"), &app), SAR_OK);
    ULONG retry = 0;
    // The demo application accepts an empty user PIN.
    EXPECT_EQ(SKF_FN(lib, SKF_VerifyPIN)(app, USER_TYPE, const_cast<char*>(""), &retry), SAR_OK);
    // len holds the length of the device list by now, so it is set back to the full buffer size.
    len = sizeof names;
    ASSERT_EQ(SKF_FN(lib, SKF_EnumContainer)(app, names, &len), SAR_OK);
    // Three names of 8 characters with their zero bytes and the final one make 3 * 9 + 1 = 28.
    EXPECT_EQ(std::string(names, len), std::string("RSA-SIGN\0SM2-SIGN\0SM2-DUAL\0\0", 28));

    // type is 1 for the RSA container and 2 for the SM2 ones; encCert says whether an encryption
    // certificate is present as well.
    struct Case {
        const char* cont;
        ULONG type;
        bool encCert;
    } cases[] = {{"RSA-SIGN", 1, false}, {"SM2-SIGN", 2, false}, {"SM2-DUAL", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cont);
        HCONTAINER cont;
        ULONG type = 0, certLen = 0;
        ASSERT_EQ(SKF_FN(lib, SKF_OpenContainer)(app, const_cast<char*>(c.cont), &cont), SAR_OK);
        EXPECT_EQ(SKF_FN(lib, SKF_GetContainerType)(cont, &type), SAR_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(SKF_FN(lib, SKF_ExportCertificate)(cont, TRUE, nullptr, &certLen), SAR_OK);
        // TRUE asks for the signing certificate and FALSE for the encryption one. Without one the
        // call must return something other than SAR_OK, whichever code that is.
        EXPECT_EQ(SKF_FN(lib, SKF_ExportCertificate)(cont, FALSE, nullptr, &certLen) == SAR_OK,
                  c.encCert);
        SKF_FN(lib, SKF_CloseContainer)(cont);

        // Private keys are readable by the owner only.
        struct stat st;
        std::string key =
            dir + "/devices/softskf0/apps/SEALGATE/containers/" + c.cont + "/sign.key";
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    SKF_FN(lib, SKF_CloseApplication)(app);
    SKF_FN(lib, SKF_DisConnectDev)(dev);
    unsetenv("SOFTSKF_DIR");

    // The certificates chain to the token's test CA (SM2 over the default identity).
    for (auto c : {std::make_pair("sm2", "SM2-DUAL"), std::make_pair("rsa", "RSA-SIGN")}) {
        X509* ca = pemCert(token.adminArgs({"ca-cert", c.first}).out);
        X509* leaf = pemCert(
            token.adminArgs({"export-cert", std::string("softskf0/SEALGATE/") + c.second}).out);
        ASSERT_TRUE(ca && leaf);
        if (std::string(c.first) == "sm2") {
            // An SM2 signature covers the signer's identity, so the verifier has to supply it. The
            // length 16 leaves out the literal's final zero byte.
            ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"),
                                  16);
            // The certificate takes ownership of id, so X509_free(leaf) releases it and there is
            // no free here.
            X509_set0_distinguishing_id(leaf, id);
        }
        // The key is borrowed from ca, so it is not freed and must not be used after ca is.
        EVP_PKEY* caKey = X509_get0_pubkey(ca);
        EXPECT_EQ(X509_verify(leaf, caKey), 1) << c.first;
        X509_free(leaf);
        X509_free(ca);
    }
}

TEST(SoftSkfAdmin, RefusesBadCommandsAndNamesWithoutChangingTheToken) {
    SoftToken token;
    // The container d/a/c is created without a key pair, which the issue-cert row below depends
    // on.
    ASSERT_EQ(token.adminArgs({"list"}).status, 1);  // no token yet
    ASSERT_EQ(token.adminArgs({"init"}).status, 0);
    ASSERT_EQ(token.adminArgs({"add-device", "d"}).status, 0);
    ASSERT_EQ(token.adminArgs({"add-app", "d/a", "--admin-pin", "1"}).status, 0);
    ASSERT_EQ(token.adminArgs({"add-container", "d/a/c"}).status, 0);
    // Status 2 goes with an unknown command, a malformed container path or an unknown option.
    // Status 1 goes with a command that was understood but whose name, value or target is refused.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"frobnicate"}, 2},
        {{"add-container", "d/a"}, 2},
        {{"add-container", "d/a/../x"}, 2},
        {{"add-device", "x/y"}, 1},
        {{"add-device", "d"}, 1},
        {{"add-app", "d/a"}, 1},
        {{"add-container", "nodev/a/c"}, 1},
        {{"gen-key", "d/a/c", "dsa"}, 1},
        {{"issue-cert", "d/a/c"}, 1},
        {{"import-cert", "d/a/c", "/nonexistent"}, 1},
        {{"set", "ecc-half", "middle"}, 1},
        {{"set", "delay-ms", "-5"}, 1},
        {{"fault", "SKF_EnumDev", "zz"}, 1},
        {{"fault", "SKF_EnumDev", "0"}, 1},
        {{"fault", "EnumDev", "1"}, 1},
        {{"set-pin", "d/a", "guest", "1"}, 1},
        {{"gen-key", "d/a/c", "sm2", "--bogus"}, 2},
    };
    for (const auto& c : cases) {
        AdminResult r = token.adminArgs(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.out;
    }
    AdminResult list = token.adminArgs({"list"});
    EXPECT_EQ(list.status, 0);
    // The original container must still be listed, and neither the refused container x nor a fault
    // setting may have been stored.
    EXPECT_NE(list.out.find("container c\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("container x"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("fault"), std::string::npos) << list.out;
    EXPECT_EQ(token.adminArgs({"help"}).status, 0);
}

// Quotes keep the space in a name such as my dev, and a comment line is skipped but still counted.
TEST(SoftSkfAdmin, ScriptRunsCommandsInOrderAndStopsAtTheFirstFailure) {
    SoftToken token;
    AdminResult r = token.script(
        "init\n"
        "# comment line\n"
        "add-device \"my dev\" --label \"a label\"\n"
        "add-app \"my dev/a\" --admin-pin 1\n"
        "add-container \"my dev/a/c\"\n"
        "gen-key \"my dev/a/c\" rsa4096\n"
        "add-container \"my dev/a/never\"\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(":6: failed"), std::string::npos) << r.out;
    AdminResult list = token.adminArgs({"list"});
    // What ran before the failure stays in place, and the command after it leaves no trace.
    EXPECT_NE(list.out.find("device my dev (label \"a label\""), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("container c\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("never"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace softskf_test
