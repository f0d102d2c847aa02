#pragma once
// A test fixture whose suite shares one RunningService with default
// settings, started before its first test and stopped after its last:
//
//   class TlsClients : public SharedService<TlsClients> {};
//   TEST_F(TlsClients, X) { exchange("127.0.0.1", port(), {...}); }
#include <gtest/gtest.h>

#include <string>

#include "PageCommands.h"

namespace testsupport {

template <class Suite>
class SharedService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_running = new RunningService;
        ASSERT_TRUE(s_running->start()) << s_running->service.output();
    }
    static void TearDownTestSuite() {
        delete s_running;
        s_running = nullptr;
    }
    // The authority that signed the service's certificate.
    static std::string ca() { return s_running->dir.path("sealgate-ca.pem"); }
    static int port() { return s_running->port(); }

    static inline RunningService* s_running = nullptr;
};

}  // namespace testsupport
