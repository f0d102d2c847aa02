// A page's whole road through the real service on the software token, step
// by step, beside the software token's own time for the same token work
// (the library called directly in this process), in one run: find over the
// five ports, version, getProvider, getCertList, selectCert and sign (RSA),
// selectCert and sign (SM2), verify. Each step is a new TLS connection, as a
// browser's request often is; a refused request shows what that costs alone. Medians of N roads,
// each in a new session as a new page would. Each road is run twice in turn:
// with a full handshake on every connection, and with a client that resumes
// the TLS session the service handed out, as browsers do. The same road is
// run once more against a service with listen.pause_ms 100, the old default,
// for comparison.
//
//   bench_road [roads]   (default 15)
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "JsonText.h"
#include "Measure.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"
#include "skf_api.h"

using namespace testsupport;
using bench::check;
using bench::Clock;
using bench::median;
using bench::msSince;

namespace {
const std::string kLib = SOFTSKF_LIB;
const std::string kMessage = "hello, sealgate";

struct Step {
    const char* name;
    // Through the service: the page's command, checked.
    std::function<void(int port, const std::string& session)> service;
    // The token's own work for it, or null when the step needs no token.
    std::function<void()> token;
};

// The software token called directly: what each step asks of it.
struct DirectToken {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;

    void open() {
        char names[256];
        ULONG size = sizeof names;
        check(SKF_EnumDev(TRUE, names, &size) == SAR_OK, "SKF_EnumDev");
        check(SKF_ConnectDev(names, &dev) == SAR_OK, "SKF_ConnectDev");
        char apps[256];
        size = sizeof apps;
        check(SKF_EnumApplication(dev, apps, &size) == SAR_OK, "SKF_EnumApplication");
        check(SKF_OpenApplication(dev, apps, &app) == SAR_OK, "SKF_OpenApplication");
    }
    void close() {
        SKF_CloseApplication(app);
        SKF_DisConnectDev(dev);
        app = nullptr;
        dev = nullptr;
    }
    HCONTAINER container(const char* name) {
        HCONTAINER c = nullptr;
        check(SKF_OpenContainer(app, const_cast<char*>(name), &c) == SAR_OK, "SKF_OpenContainer");
        return c;
    }
    // Every container's type and certificates, as a listing reads them.
    void list() {
        char names[1024];
        ULONG size = sizeof names;
        check(SKF_EnumContainer(app, names, &size) == SAR_OK, "SKF_EnumContainer");
        for (const char* name = names; *name; name += std::string(name).size() + 1) {
            HCONTAINER c = container(name);
            ULONG type = 0;
            SKF_GetContainerType(c, &type);
            for (BOOL sign : {TRUE, FALSE}) {
                BYTE cert[8192];
                ULONG len = sizeof cert;
                SKF_ExportCertificate(c, sign, cert, &len);
            }
            SKF_CloseContainer(c);
        }
    }
    void sign(const char* name, bool rsa) {
        HCONTAINER c = container(name);
        ULONG retry = 0;
        check(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(""), &retry) == SAR_OK,
              "SKF_VerifyPIN");
        if (rsa) {
            BYTE out[512];
            ULONG len = sizeof out;
            check(SKF_RSASignData(c, reinterpret_cast<BYTE*>(const_cast<char*>(kMessage.data())),
                                  static_cast<ULONG>(kMessage.size()), out, &len) == SAR_OK,
                  "SKF_RSASignData");
        } else {
            BYTE digest[32] = {1, 2, 3};
            ECCSIGNATUREBLOB signature{};
            check(SKF_ECCSignData(c, digest, sizeof digest, &signature) == SAR_OK,
                  "SKF_ECCSignData");
        }
        SKF_CloseContainer(c);
    }
};

int codeOf(const Json::Value& reply) { return reply["code"].isInt() ? reply["code"].asInt() : 99; }

// The service for the road: the software token trusted, nobody asked, the
// demo token's empty PIN presented; `pauseMs` as given.
bool startService(Service& service, const TempDir& dir, const SoftToken& token, int pauseMs,
                  int& firstPort) {
    firstPort = freePorts(5);
    std::string config = writeSettings(dir.path(), firstPort, 5, pauseMs, 3000);
    patchSettings(config,
                  R"({"tokens":{"libraries":[)" + Json::valueToQuotedString(kLib.c_str()) +
                      R"(]},"access":{"ask":false},"pin":{"program":"","present_empty":true}})");
    return service.start({"--config", config}, {{"SOFTSKF_DIR", token.dir()}});
}
}  // namespace

int main(int argc, char** argv) {
    const int roads = argc > 1 ? std::atoi(argv[1]) : 15;
    if (roads < 1) {
        std::fprintf(stderr, "usage: bench_road [roads]\n");
        return 2;
    }
    SoftToken token;
    if (token.demo().status != 0) return 1;
    setenv("SOFTSKF_DIR", token.dir().c_str(), 1);

    DirectToken direct;
    std::string signedSm2;
    // The sessions the client resumes, or null for a full handshake each time.
    TlsSessions* resume = nullptr;
    // The first port of the five answers, as it does when nothing else holds it.
    int firstPort = 0;
    auto find = [&](int, const std::string&) {
        for (int p = firstPort; p < firstPort + 5; ++p) {
            Json::Value v =
                parseJson(bodyOf(post("127.0.0.1", p, R"({"interfacetype":1})", resume)));
            if (codeOf(v) == 0) return;
        }
        check(false, "find");
    };
    auto command = [&resume](int expect, const char* what, std::function<std::string()> data) {
        return [=, &resume](int port, const std::string& session) {
            check(codeOf(postCommand(port, session, data(), "", resume)) == expect, what);
        };
    };
    const std::vector<Step> steps = {
        // What a new TLS connection and a short reply cost alone: every step pays it.
        {"(TLS, a refusal)",
         [&](int port, const std::string&) {
             check(exchange("127.0.0.1", port, {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"}, "",
                            10000, resume)
                           .reply.rfind("HTTP/1.1 400 ", 0) == 0,
                   "refusal");
         },
         nullptr},
        {"find (five ports)", find, nullptr},
        {"version",
         [&](int port, const std::string&) {
             check(codeOf(parseJson(
                       bodyOf(post("127.0.0.1", port, R"({"interfacetype":1})", resume)))) == 0,
                   "version");
         },
         nullptr},
        {"getProvider", command(0, "getProvider", [] { return getProvider(kLib, 3); }),
         [&] {
             direct.close();
             direct.open();
         }},
        {"getCertList", command(0, "getCertList", [] { return listCerts(0); }),
         [&] { direct.list(); }},
        {"selectCert (RSA)", command(0, "selectCert RSA", [] { return selectCert(0, 1, 1); }),
         nullptr},
        {"sign RSA", command(0, "sign RSA", [] { return sign(0, kMessage, 0); }),
         [&] { direct.sign("RSA-SIGN", true); }},
        {"selectCert (SM2)", command(0, "selectCert SM2", [] { return selectCert(0, 1, 2); }),
         nullptr},
        {"sign SM2",
         [&](int port, const std::string& session) {
             Json::Value v = postCommand(port, session, sign(0, kMessage, 5), "", resume);
             check(codeOf(v) == 0, "sign SM2");
             signedSm2 = v["signed"].asString();
         },
         [&] { direct.sign("SM2-SIGN", false); }},
        {"verify (SM2)",
         [&](int port, const std::string& session) {
             Json::Value v = postCommand(
                 port, session, R"({"ccode":2,"pid":0,"signed":")" + signedSm2 + R"(","flags":5})",
                 "", resume);
             check(codeOf(v) == 0, "verify");
         },
         nullptr},
    };

    // The road `roads` times through a service; the per-step times. With
    // `resumed`, each road is run once more by a client that resumes sessions.
    auto run = [&](int pauseMs, std::vector<std::vector<double>>& times,
                   std::vector<std::vector<double>>* resumed) {
        TempDir dir;
        Service service;
        if (!startService(service, dir, token, pauseMs, firstPort)) {
            std::fprintf(stderr, "the service did not start:\n%s\n", service.output().c_str());
            std::exit(1);
        }
        TlsSessions sessions;
        times.assign(steps.size() + 1, {});
        if (resumed) resumed->assign(steps.size() + 1, {});
        for (int r = -1; r < roads; ++r) {  // the first road warms up and is not counted
            for (auto* into : {&times, resumed}) {
                if (!into) continue;
                resume = into == resumed ? &sessions : nullptr;
                const std::string session = "road-" + std::to_string(pauseMs) +
                                            (resume ? "-resumed-" : "-") + std::to_string(r);
                auto roadStart = Clock::now();
                for (size_t i = 0; i < steps.size(); ++i) {
                    auto start = Clock::now();
                    steps[i].service(firstPort, session);
                    if (r >= 0) (*into)[i].push_back(msSince(start));
                }
                if (r >= 0) (*into)[steps.size()].push_back(msSince(roadStart));
            }
        }
        resume = nullptr;
    };
    std::vector<std::vector<double>> service, resumed, paused, own(steps.size());
    run(0, service, &resumed);
    run(100, paused, nullptr);
    direct.open();
    for (int r = -1; r < roads; ++r) {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (!steps[i].token) continue;
            auto start = Clock::now();
            steps[i].token();
            if (r >= 0) own[i].push_back(msSince(start));
        }
    }
    direct.close();

    std::printf("A page's road on the software token, median of %d roads (ms)\n", roads);
    std::printf("%-20s %10s %10s %10s %10s %10s %14s\n", "step", "service", "token", "added",
                "resumed", "added", "pause_ms 100");
    double tokenTotal = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const double s = median(service[i]), t = steps[i].token ? median(own[i]) : 0,
                     r = median(resumed[i]);
        tokenTotal += t;
        std::printf("%-20s %10.2f %10s %10.2f %10.2f %10.2f %14.2f\n", steps[i].name, s,
                    steps[i].token ? std::to_string(t).substr(0, 6).c_str() : "-", s - t, r, r - t,
                    median(paused[i]));
    }
    // The road without the refusal that only measures the transport.
    auto road = [&](const std::vector<std::vector<double>>& times) {
        std::vector<double> each;
        for (size_t r = 0; r < times[steps.size()].size(); ++r)
            each.push_back(times[steps.size()][r] - times[0][r]);
        return median(each);
    };
    const double whole = road(service), wholeResumed = road(resumed);
    std::printf("%-20s %10.2f %10.2f %10.2f %10.2f %10.2f %14.2f\n", "whole road", whole,
                tokenTotal, whole - tokenTotal, wholeResumed, wholeResumed - tokenTotal,
                road(paused));
    std::printf("(of which new TLS connections: %zu x %.2f ms; resumed: %zu x %.2f ms)\n",
                steps.size() - 1, median(service[0]), steps.size() - 1, median(resumed[0]));
    return 0;
}
