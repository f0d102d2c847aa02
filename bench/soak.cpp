// Soak run of the real service: many mixed requests, one TLS connection each
// as a browser makes them, with pause_ms 0 and the software token behind it.
// Prints the rate and the resident memory and open files of both service
// processes (IPv4 and IPv6) at the start, the middle and the end.
//
//   bench_soak [requests]   (default 100000)
//
// The mix, repeated: a page's road (load the token library, list, select,
// read the certificate, sign, and read it again by encrypted GET), on a few long-lived
// sessions and on a new session every cycle, plus bad inputs (broken JSON,
// unknown commands, a malformed request line, a GET whose "str" fails the
// proof, an unknown selection) twice in each cycle. Every reply is checked; the exit status is 1
// when any was not what the service answers to it.
#include <dirent.h>
#include <sys/types.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "JsonText.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"

using namespace testsupport;

namespace {

const std::string kLib = SOFTSKF_LIB;

long rssKiB(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int openFiles(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

struct Sample {
    long rss[2] = {-1, -1};
    int files[2] = {-1, -1};
};

Sample sample(const std::vector<pid_t>& pids) {
    Sample s;
    for (size_t i = 0; i < pids.size() && i < 2; ++i) {
        s.rss[i] = rssKiB(pids[i]);
        s.files[i] = openFiles(pids[i]);
    }
    return s;
}

void print(const char* when, int done, const Sample& s) {
    std::printf(
        "%-6s after %6d requests: IPv4 process %6ld KiB resident, %3d open files; "
        "IPv6 process %6ld KiB resident, %3d open files\n",
        when, done, s.rss[0], s.files[0], s.rss[1], s.files[1]);
    std::fflush(stdout);
}

// The "code" member of a reply body (GET replies are wrapped in "cb(...)").
bool codeIs(const std::string& reply, int code) {
    std::string body = bodyOf(reply);
    if (body.rfind("cb(", 0) == 0 && body.size() > 4) body = body.substr(3, body.size() - 4);
    Json::Value v = parseJson(body);
    return v.isObject() && v["code"].isInt() && v["code"].asInt() == code;
}

bool status(const std::string& reply, const char* line) { return reply.rfind(line, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (total < 1) {
        std::fprintf(stderr, "usage: bench_soak [requests]\n");
        return 2;
    }

    TempDir dir;
    SoftToken token;
    if (token.demo().status != 0) return 1;
    const int port = freePorts(1);
    std::string config = writeSettings(dir.path(), port, 1, 0, 3000);
    // The token library is a trusted one, nobody is asked for consent, and
    // the demo token's empty user PIN is presented.
    patchSettings(config,
                  R"({"tokens":{"libraries":[)" + Json::valueToQuotedString(kLib.c_str()) +
                      R"(]},"access":{"ask":false},"pin":{"program":"","present_empty":true}})");
    Service service;
    if (!service.start({"--config", config}, {{"SOFTSKF_DIR", token.dir()}})) {
        std::fprintf(stderr, "the service did not start:\n%s\n", service.output().c_str());
        return 1;
    }
    std::vector<pid_t> pids = processGroup(service.pid());
    if (pids.size() != 2)
        std::fprintf(stderr, "expected two service processes, found %zu\n", pids.size());

    using Step = std::function<bool(const std::string& id, const std::string& host, int n)>;
    auto postIn = [&](const std::string& id, const std::string& host, const std::string& data) {
        return post(host, port, envelope(id, data));
    };
    const std::string load = getProvider(kLib, 3);
    const std::string message = "hello, sealgate";
    std::vector<Step> steps = {
        // 0 on a session's first load, 6 ("already loaded") after it.
        [&](auto& id, auto& host, int) {
            std::string r = postIn(id, host, load);
            return codeIs(r, 0) || codeIs(r, 6);
        },
        [&](auto& id, auto& host, int) { return codeIs(postIn(id, host, listCerts(0)), 0); },
        [&](auto& id, auto& host, int n) {
            return codeIs(postIn(id, host, selectCert(0, 1, 1 + n % 3)), 0);
        },
        [&](auto& id, auto& host, int) { return codeIs(postIn(id, host, getCert(0)), 1); },
        // RSA: PKCS #7 signed data; SM2: SM2 signed data.
        [&](auto& id, auto& host, int n) {
            return codeIs(postIn(id, host, sign(0, message, n % 3 == 0 ? 0 : 5)), 0);
        },
        [&](auto& id, auto& host, int) {
            return codeIs(
                get(host, port, "/?jsoncallback=cb&str=" + encryptedStr(envelope(id, getCert(0)))),
                1);
        },
        [&](auto& id, auto& host, int) {
            return status(postIn(id, host, R"({"pcode":5,"pid":0,"query":)"), "HTTP/1.1");
        },
        [&](auto& id, auto& host, int) {
            return codeIs(postIn(id, host, R"({"pcode":6,"pid":0,"type":1,"certid":99})"), -2);
        },
        [&](auto& id, auto& host, int) {
            return status(postIn(id, host, R"({"pcode":77,"pid":0})"), "HTTP/1.1");
        },
        [&](auto&, auto& host, int) {
            return exchange(
                       host, port,
                       {"GET /?str=%7B%22rankey%22:%22x%22%7D HTTP/1.1\r\nHost: localhost\r\n\r\n"})
                .handshake;
        },
        [&](auto&, auto& host, int) {
            return exchange(host, port, {"BREW / HTCPCP/1.0\r\n\r\n"}).handshake;
        },
    };
    // The bad inputs (every step after the road) come twice in each cycle.
    const size_t road = 6;
    for (size_t k = road, n = steps.size(); k < n; ++k) steps.push_back(steps[k]);

    Sample first = sample(pids);
    print("start", 0, first);
    Sample warm;
    int done = 0, bad = 0, cycle = 0;
    auto started = std::chrono::steady_clock::now();
    while (done < total) {
        // Eight long-lived page sessions, and one new session in every cycle.
        const std::string id =
            cycle % 2 ? "soak-new-" + std::to_string(cycle) : "soak-" + std::to_string(cycle % 16);
        const std::string host = cycle % 10 == 9 ? "::1" : "127.0.0.1";
        for (size_t k = 0; k < steps.size(); ++k) {
            if (done == total) break;
            if (!steps[k](id, host, cycle)) {
                if (++bad <= 5)
                    std::fprintf(stderr, "unexpected reply: cycle %d, step %zu\n", cycle, k);
            }
            ++done;
            if (done == 1000) warm = sample(pids);
            if (done == total / 2) print("middle", done, sample(pids));
        }
        ++cycle;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Sample last = sample(pids);
    print("end", done, last);
    std::printf("%d requests in %.1f s: %.0f requests per second; %d unexpected replies\n", done,
                seconds, done / seconds, bad);
    if (done >= 1000) {
        std::printf(
            "growth since request 1000: IPv4 %+ld KiB, IPv6 %+ld KiB resident; open files %+d, "
            "%+d\n",
            last.rss[0] - warm.rss[0], last.rss[1] - warm.rss[1], last.files[0] - warm.files[0],
            last.files[1] - warm.files[1]);
    }
    bool alive = service.waitExit(10) == -1;
    if (!alive) std::fprintf(stderr, "the service ended:\n%s\n", service.output().c_str());
    return bad == 0 && alive ? 0 : 1;
}
