// Loads the software token by path, as the service does, and provisions token
// directories for the tests with softskf-admin.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "Crypto.h"
#include "SoftToken.h"
#include "TempDir.h"
#include "skf_api.h"

namespace softskf_test {

// A library loaded with dlopen; never unloaded, like the service's.
class SkfLib {
public:
    explicit SkfLib(const char* path);
    bool loaded() const { return m_handle != nullptr; }
    void* sym(const char* name) const;

private:
    void* m_handle = nullptr;
};

// The entry point `name` of `lib`, typed like the declaration in skf_api.h.
#define SKF_FN(lib, name) reinterpret_cast<decltype(&name)>((lib).sym(#name))

using AdminResult = testsupport::CommandResult;
using PKey = testsupport::PkeyPtr;
using testsupport::SoftToken;
using testsupport::TempDir;

std::string bytes(const void* p, size_t n);

// The standard test token, provisioned once per process and copied for every
// test into its own directory, which becomes $SOFTSKF_DIR:
//   dev0/app0, user PIN 123456 (5 tries), admin PIN 87654321
//     sm2   SM2 signing and encryption pairs, both certified
//     rsa   RSA 2048 signing pair, certified
//     rsa1k RSA 1024 signing pair, no certificate
//     empty no key pair
//   dev1/open, empty user PIN
//     c0    SM2 signing pair, certified
class TokenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::string dir() const { return m_token.dir(); }
    AdminResult admin(const std::vector<std::string>& args) const {
        return m_token.adminArgs(args);
    }

    // Connects dev, opens app and (when given) the container.
    void open(const char* dev, const char* app, const char* cont);
    void login(const char* pin = "123456");
    void closeAll();
    std::string exportCert(bool sign);

    SkfLib m_lib{SOFTSKF_LIB};
    DEVHANDLE m_dev = nullptr;
    HAPPLICATION m_app = nullptr;
    HCONTAINER m_cont = nullptr;

private:
    SoftToken m_token;
};

}  // namespace softskf_test
