#pragma once
// A software SKF token in a temporary directory, provisioned with
// softskf-admin and loaded by path exactly as the service loads a maker's
// library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Command.h"
#include "SoftToken.h"
#include "TempDir.h"
#include "skf/CSKFProvider.h"
#include "test_util.h"

class SoftSkfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_token.dir().empty());
        setenv("SOFTSKF_DIR", m_token.dir().c_str(), 1);
        Admin("init");
        Admin("add-device dev0");
        Admin("add-app dev0/app0");
    }
    void TearDown() override { unsetenv("SOFTSKF_DIR"); }

    // Runs softskf-admin on this token; a failure fails the test.
    void Admin(const std::string& args) {
        const testsupport::CommandResult r = m_token.admin(args);
        ASSERT_EQ(r.status, 0) << "softskf-admin " << args << "\n" << r.out;
    }
    // A container with a key pair of kind ("sm2", "rsa1024", "rsa2048" or
    // "" for none) and, when asked, a signing certificate.
    void Container(const std::string& name, const std::string& kind, bool cert) {
        Admin("add-container dev0/app0/" + name);
        if (kind.empty()) return;
        Admin("gen-key dev0/app0/" + name + " " + kind);
        if (cert) Admin("issue-cert dev0/app0/" + name + " --cn " + name);
    }
    // DER certificate held by the token, read through the admin tool.
    std::string TokenCert(const std::string& name, bool enc = false) {
        const std::string pem =
            m_token.admin("export-cert dev0/app0/" + name + (enc ? " --enc" : "") + " 2>/dev/null")
                .out;
        return testsupport::pemToDer(pem);
    }
    std::unique_ptr<CSKFProvider> Provider(const char* lib = SOFTSKF_LIB) {
        return std::make_unique<CSKFProvider>(lib);
    }

    // Verifies the application's (empty) user PIN, as a key use needs.
    static void Login(CSKFProvider& p) {
        ULONG retry = 0;
        EXPECT_EQ(p.VerifyPin(1, "", retry), 0u);
    }

    testsupport::SoftToken m_token;
    testsupport::TempDir m_dir;  // scratch files beside the token
};
