#include "SkfFixture.h"

#include <dlfcn.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace softskf_test {

namespace fs = std::filesystem;

SkfLib::SkfLib(const char* path) : m_handle(dlopen(path, RTLD_LAZY)) {}

void* SkfLib::sym(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

namespace {
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
}  // namespace

AdminResult runAdmin(const std::string& dir, const std::vector<std::string>& args) {
  std::string cmd = quote(SOFTSKF_ADMIN) + " --dir " + quote(dir);
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " 2>&1";
  AdminResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "softskf-test-XXXXXX").string();
  if (mkdtemp(&tmpl[0])) m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!m_path.empty()) fs::remove_all(m_path, ec);
}

PKey certKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return PKey();
  PKey key(X509_get_pubkey(cert));
  X509_free(cert);
  return key;
}

std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

namespace {
std::unique_ptr<TempDir> g_template;  // removed when the process ends

std::string templateToken() { return g_template->path() + "/token"; }
}  // namespace

void TokenTest::SetUpTestSuite() {
  if (g_template) return;
  g_template = std::make_unique<TempDir>();
  std::string d = templateToken();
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
  std::string file = g_template->path() + "/provision.txt";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fputs(script, f);
  fclose(f);
  AdminResult r = runAdmin(d, {"script", file});
  ASSERT_EQ(r.status, 0) << r.out;
}

void TokenTest::SetUp() {
  ASSERT_TRUE(m_lib.loaded()) << dlerror();
  m_tmp = std::make_unique<TempDir>();
  m_dir = m_tmp->path() + "/token";
  fs::copy(templateToken(), m_dir, fs::copy_options::recursive);
  setenv("SOFTSKF_DIR", m_dir.c_str(), 1);
}

void TokenTest::TearDown() {
  closeAll();
  unsetenv("SOFTSKF_DIR");
}

void TokenTest::open(const char* dev, const char* app, const char* cont) {
  closeAll();
  ASSERT_EQ(SKF_FN(m_lib, SKF_ConnectDev)(const_cast<char*>(dev), &m_dev), SAR_OK);
  ASSERT_EQ(SKF_FN(m_lib, SKF_OpenApplication)(m_dev, const_cast<char*>(app), &m_app), SAR_OK);
  if (cont) {
    ASSERT_EQ(SKF_FN(m_lib, SKF_OpenContainer)(m_app, const_cast<char*>(cont), &m_cont), SAR_OK);
  }
}

void TokenTest::login(const char* pin) {
  ULONG retry = 0;
  ASSERT_EQ(SKF_FN(m_lib, SKF_VerifyPIN)(m_app, USER_TYPE, const_cast<char*>(pin), &retry),
            SAR_OK);
}

void TokenTest::closeAll() {
  if (m_cont) SKF_FN(m_lib, SKF_CloseContainer)(m_cont);
  if (m_app) SKF_FN(m_lib, SKF_CloseApplication)(m_app);
  if (m_dev) SKF_FN(m_lib, SKF_DisConnectDev)(m_dev);
  m_cont = m_app = m_dev = nullptr;
}

std::string TokenTest::exportCert(bool sign) {
  auto exportCertificate = SKF_FN(m_lib, SKF_ExportCertificate);
  ULONG len = 0;
  if (exportCertificate(m_cont, sign, nullptr, &len) != SAR_OK) return std::string();
  std::string der(len, '\0');
  if (exportCertificate(m_cont, sign, reinterpret_cast<BYTE*>(&der[0]), &len) != SAR_OK)
    return std::string();
  der.resize(len);
  return der;
}

}  // namespace softskf_test
