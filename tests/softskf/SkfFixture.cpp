/*
 * Builds one template token per process and gives each test its own copy, so changes made by one
 * test do not reach the next. SetUpTestSuite fills the template, SetUp copies it and points
 * SOFTSKF_DIR at the copy, and TearDown closes the handles before it clears the variable. In
 * between, a test calls open first, since login and exportCert work on the handles it stores.
 */
#include "SkfFixture.h"

#include <dlfcn.h>
#include <stdlib.h>

namespace softskf_test {

// A failed dlopen leaves a null handle, which loaded() reports and sym() turns into null for each
// name.
SkfLib::SkfLib(const char* path) : m_handle(dlopen(path, RTLD_LAZY)) {}

void* SkfLib::sym(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

namespace {
std::unique_ptr<SoftToken> g_template;  // removed when the process ends
}  // namespace

void TokenTest::SetUpTestSuite() {
    // The framework calls this for each suite built on the fixture, but only the first call
    // provisions.
    if (g_template) return;
    g_template = std::make_unique<SoftToken>();
    // One admin process for the whole token: its script command.
    const char* script =
        "init\n"
        "add-device dev0\n"
        "add-app dev0/app0 --user-pin 123456 --admin-pin 87654321 --max-retries 5\n"
        "add-container dev0/app0/sm2\n"
        "gen-key dev0/app0/sm2 sm2\n"
        "issue-cert dev0/app0/sm2 --cn \"SM2 signer\"\n"
        "gen-key dev0/app0/sm2 sm2 --enc\n"
        "issue-cert dev0/app0/sm2 --enc --cn \"SM2 encrypter\"\n"
        "add-container dev0/app0/rsa\n"
        "gen-key dev0/app0/rsa rsa2048\n"
        "issue-cert dev0/app0/rsa --cn \"RSA signer\"\n"
        "add-container dev0/app0/rsa1k\n"
        "gen-key dev0/app0/rsa1k rsa1024\n"
        "add-container dev0/app0/empty   # no key pair\n"
        "add-device dev1\n"
        "add-app dev1/open --admin-pin 11111111\n"
        "add-container dev1/open/c0\n"
        "gen-key dev1/open/c0 sm2\n"
        "issue-cert dev1/open/c0\n";
    AdminResult r = g_template->script(script);
    ASSERT_EQ(r.status, 0) << r.out;
}

void TokenTest::SetUp() {
    ASSERT_TRUE(m_lib.loaded()) << dlerror();
    ASSERT_TRUE(m_token.copyFrom(*g_template));
    setenv("SOFTSKF_DIR", m_token.dir().c_str(), 1);
}

void TokenTest::TearDown() {
    closeAll();
    unsetenv("SOFTSKF_DIR");
}

void TokenTest::open(const char* dev, const char* app, const char* cont) {
    // Handles from an earlier open are closed first, since the calls below overwrite them.
    closeAll();
    ASSERT_EQ(SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>(dev), &m_dev), SAR_OK);
    ASSERT_EQ(SKF_FN(m_lib, SKF_OpenApplication)(m_dev, const_cast<char*>(app), &m_app), SAR_OK);
    if (cont) {
        ASSERT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>(cont), &m_cont),
                  SAR_OK);
    }
}

void TokenTest::login(const char* pin) {
    ULONG retry = 0;
    ASSERT_EQ(SKF_FN(m_lib, SKF_VerifyPIN)(m_app, USER_TYPE, const_cast<char*>(pin), &retry),
              SAR_OK);
}

void TokenTest::closeAll() {
    // Closes from the inside out: container, application, device. Null handles are skipped and all
    // are reset, so a second call does nothing.
    if (m_cont) SKF_FN(m_lib, SKF_CloseContainer)(m_cont);
    if (m_app) SKF_FN(m_lib, SKF_CloseApplication)(m_app);
    if (m_dev) SKF_FN(m_lib, SKF_DisConnectDev)(m_dev);
    m_cont = m_app = m_dev = nullptr;
}

std::string TokenTest::exportCert(bool sign) {
    auto exportCertificate = SKF_FN(m_lib, SKF_ExportCertificate);
    ULONG len = 0;
    // The first call, without a buffer, only asks for the length; any failure gives an empty
    // string.
    if (exportCertificate(m_cont, sign, nullptr, &len) != SAR_OK) return std::string();
    std::string der(len, '\0');
    if (exportCertificate(m_cont, sign, reinterpret_cast<BYTE*>(&der[0]), &len) != SAR_OK)
        return std::string();
    // The second call may set a smaller length than the first one announced.
    der.resize(len);
    return der;
}

}  // namespace softskf_test
