#pragma once
// A software SKF token in a temporary directory, provisioned with
// softskf-admin and loaded by path exactly as the service loads a maker's
// library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "skf/CSKFProvider.h"
#include "test_util.h"

class SoftSkfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        setenv("SOFTSKF_DIR", m_dir.path().c_str(), 1);
        Admin("init");
        Admin("add-device dev0");
        Admin("add-app dev0/app0");
    }
    void TearDown() override { unsetenv("SOFTSKF_DIR"); }

    // Runs softskf-admin on this token; a failure fails the test.
    void Admin(const std::string& args) {
        std::string out;
        const int rc = testutil::Run(std::string(SOFTSKF_ADMIN) + " --dir '" + m_dir.path() +
                                         "' " + args,
                                     &out);
        ASSERT_EQ(rc, 0) << "softskf-admin " << args << "\n" << out;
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
        std::string pem;
        testutil::Run(std::string(SOFTSKF_ADMIN) + " --dir '" + m_dir.path() +
                          "' export-cert dev0/app0/" + name + (enc ? " --enc" : "") +
                          " 2>/dev/null",
                      &pem);
        return testutil::PemToDer(pem);
    }
    std::unique_ptr<CSKFProvider> Provider(const char* lib = SOFTSKF_LIB) {
        return std::make_unique<CSKFProvider>(lib);
    }

    // Verifies the application's (empty) user PIN, as a key use needs.
    static void Login(CSKFProvider& p) {
        ULONG retry = 0;
        EXPECT_EQ(p.VerifyPin(1, "", retry), 0u);
    }

    testutil::TempDir m_dir;
};
