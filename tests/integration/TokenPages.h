#pragma once
// What the access, consent and page-PIN tests share: the service with the
// fake pinentry, a software token with a user PIN, and a page's first steps.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <regex>
#include <string>

#include "PageCommands.h"
#include "SoftToken.h"

namespace testsupport {

// A service on one port with the test settings and `patch` merged in.
struct Running : RunningService {
    explicit Running(const std::string& patch = "{}",
                     const std::map<std::string, std::string>& env = {}) {
        start(patch, env, 5000);
    }
};

inline const std::string kMsg = "signed after a login";
inline const std::string kSign = sign(0, kMsg, 0);
constexpr unsigned kNotLoggedIn = 0x0A00002D, kPinIncorrect = 0x0A000024;

// A software token whose application has the user PIN 123456 (`maxRetries`
// tries) and an RSA signing certificate "PIN Signer" in container c1;
// `moreContainers` adds c2 with an SM2 signing certificate "SM2 Signer".
struct PinToken : SoftToken {
    explicit PinToken(int maxRetries = 10, bool moreContainers = false) {
        script(
            "init\nadd-device dev0\nadd-app dev0/app0 --user-pin 123456 --admin-pin 87654321 "
            "--max-retries " +
            std::to_string(maxRetries) +
            "\nadd-container dev0/app0/c1\ngen-key dev0/app0/c1 rsa2048\n"
            "issue-cert dev0/app0/c1 --cn \"PIN Signer\"\n" +
            (moreContainers ? "add-container dev0/app0/c2\ngen-key dev0/app0/c2 sm2\n"
                              "issue-cert dev0/app0/c2 --cn \"SM2 Signer\"\n"
                            : ""));
    }
    // The user PIN's tries left, as softskf-admin lists them.
    int triesLeft() const {
        std::string out = admin("list").out;
        std::smatch m;
        return std::regex_search(out, m, std::regex("user PIN set, (\\d+) of")) ? std::stoi(m[1])
                                                                                : -1;
    }
};

// Loads the software token in session `id` and selects its certificate
// `certid` (the service's SKF numbering: 1 the first, 2 the second).
inline void selectFirst(Running& r, const std::string& id, const std::string& origin = "",
                        int certid = 1) {
    ASSERT_EQ(r.post(id, getProvider(SOFTSKF_LIB, 3), origin)["code"].asInt(), 0)
        << r.service.output();
    ASSERT_GE(r.post(id, listCerts(0), origin)["certnumber"].asInt(), 1);
    ASSERT_EQ(r.post(id, selectCert(0, 1, certid), origin)["code"].asInt(), 0);
}

inline std::string fakePinentry(const std::string& extra = "") {
    return R"({"pin":{"program":")" FAKE_PINENTRY R"("})" + extra + "}";
}

// How often `what` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace testsupport
