// A normal request's latency while another page waits, beside the same
// request while nobody waits, in one run against one service: a version
// query and a signature on the software token (each a new TLS connection, as
// a browser's request often is), measured with nobody waiting, while another
// page's token call hangs (the PKCS#11 shim held in loading its module), and
// while another page's consent dialog is left open (on another library of the
// software token). Medians of N requests each.
//
//   bench_waiting [requests]   (default 30)
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "JsonText.h"
#include "Measure.h"
#include "PageCommands.h"
#include "SoftToken.h"

using namespace testsupport;
using bench::check;
using bench::Clock;
using bench::median;

namespace {
const std::string kBank = "https://bank.example", kShop = "https://shop.example";

// The wait the fake pinentry or the PKCS#11 shim enters once armed.
struct Hold {
    TempDir folder;
    void arm() const { writeFile(folder.path("armed"), ""); }
    void entered() const {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(folder.path("held"))) {
            check(Clock::now() < end, "the wait was not entered");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void release() const { writeFile(folder.path("release"), ""); }
};

struct Figures {
    double version, sign;
};
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 30;
    if (n < 1) {
        std::fprintf(stderr, "usage: bench_waiting [requests]\n");
        return 2;
    }
    SoftToken token;
    check(token.demo().status == 0, "softskf-admin demo");
    TempDir hsm;
    std::filesystem::create_directory(hsm.path("tokens"));
    const std::string conf = hsm.path("softhsm2.conf");
    writeFile(conf,
              "directories.tokendir = " + hsm.path("tokens") + "\nobjectstore.backend = file\n");
    check(run("SOFTHSM2_CONF=" + conf +
              " " SOFTHSM2_UTIL
              " --init-token --free --label slow --so-pin 12345678 --pin 2468 >/dev/null") == 0,
          "softhsm2-util --init-token");
    Hold hung, dialog;
    RunningService r;
    r.start(R"({"access":{"ask":true,"origins":[")" + kShop +
                R"("]},"pin":{"program":")" FAKE_PINENTRY R"(","present_empty":true}})",
            {{"SOFTSKF_DIR", token.dir()},
             {"SOFTHSM2_CONF", conf},
             {"P11SHIM_PIN", "2468"},
             {"P11SHIM_HOLD", hung.folder.path()},
             {"FAKE_PINENTRY_CONFIRM", "ok"},
             {"FAKE_PINENTRY_HOLD", dialog.folder.path()}},
            10000);
    if (!r.started) {
        std::fprintf(stderr, "the service did not start:\n%s\n", r.service.output().c_str());
        return 1;
    }
    // The measured page: an allowed origin, its RSA certificate selected.
    check(r.post("page", getProvider(SOFTSKF_LIB, 3), kShop)["code"].asInt() == 0, "getProvider");
    check(r.post("page", listCerts(0), kShop)["certnumber"].asInt() >= 1, "getCertList");
    check(r.post("page", selectCert(0, 1, 1), kShop)["code"].asInt() == 0, "selectCert");
    // The page whose dialog is left open: asked about, on another library.
    check(r.post("asks", getProvider(SOFTSKF_NOIMPORTECCPAIR_LIB, 3), kBank)["code"].asInt() == 0,
          "getProvider (asking page)");
    check(r.post("asks", listCerts(0), kBank)["certnumber"].asInt() >= 1, "getCertList (asking)");
    check(r.post("asks", selectCert(0, 1, 1), kBank)["code"].asInt() == 0, "selectCert (asking)");

    const std::string signCommand = sign(0, "a normal request", 0);
    auto measure = [&] {
        std::vector<double> version, signature;
        for (int i = 0; i < n; ++i) {
            Clock::time_point start = Clock::now();
            Json::Value v =
                parseJson(bodyOf(post("127.0.0.1", r.port(), R"({"interfacetype":1,"id":"v"})")));
            version.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            check(v["code"].asInt() == 0, "version");
            start = Clock::now();
            Json::Value s = r.post("page", signCommand, kShop);
            signature.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            check(s["code"].asInt() == 0 && !s["signed"].asString().empty(), "sign");
        }
        return Figures{median(version), median(signature)};
    };
    // Runs `measure` while `hold` keeps the command `data` of session `id` waiting.
    auto whileWaiting = [&](const Hold& hold, const std::string& id, const std::string& data,
                            const std::string& origin) {
        hold.arm();
        auto waiting = std::async(std::launch::async, [&] { return r.post(id, data, origin); });
        hold.entered();
        Figures f = measure();
        check(waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready,
              "the waiting command ended early");
        hold.release();
        check(waiting.get()["code"].asInt() == 0, "the waiting command");
        return f;
    };

    measure();  // warm-up: the first signature logs in
    // Nobody waits, measured before and after the others (the machine's
    // load drifts): the reference is the mean of the two medians.
    const Figures before = measure();
    const Figures tokenHangs = whileWaiting(hung, "hung", getProvider(LOGIN_SHIM_MODULE, 4), "");
    const Figures dialogOpen = whileWaiting(dialog, "asks", signCommand, kBank);
    const Figures after = measure();
    const Figures neither{(before.version + after.version) / 2, (before.sign + after.sign) / 2};

    std::printf("A normal request while another page waits, median of %d requests (ms)\n", n);
    std::printf("%-26s %10s %10s %10s %10s\n", "while", "version", "ratio", "sign", "ratio");
    for (const auto& [name, f] :
         {std::make_pair("nobody waits", neither), std::make_pair("a token call hangs", tokenHangs),
          std::make_pair("a dialog is open", dialogOpen)})
        std::printf("%-26s %10.2f %10.2f %10.2f %10.2f\n", name, f.version,
                    f.version / neither.version, f.sign, f.sign / neither.sign);
    return 0;
}
