// The token back end called through its token host (a child process over a
// socket pair) beside the same back end in this process, in one run: a
// page's road of calls on the software token (list, read a certificate,
// login state, login, sign RSA, sign SM2, sign a prepared digest). Medians
// of N roads, and the median time the host adds per call: on the clock, and
// in processor time (this thread's, plus the host's for the hosted call),
// which a busy machine does not change: a hosted call sleeps twice and waits
// for a processor twice, which on a loaded machine costs more than the
// messages themselves. Then the resident memory of one host and of the
// service after a page's road.
//
//   bench_token_host [roads]   (default 200)
#include <dirent.h>
#include <json/json.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Measure.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"
#include "codec/SecretText.h"
#include "token/RemoteTokenBackend.h"

using namespace testsupport;
using bench::check;
using bench::Clock;
using bench::median;

namespace {

long rssKiB(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The children of `pid` (its token hosts, its IPv6 process).
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; in >> child;) out.push_back(child);
    return out;
}

std::string commandOf(pid_t pid) {
    std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    return cmd.substr(0, cmd.find('\0'));
}

// Processor time of this thread, ms.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Processor time of every thread of `pid` so far (schedstat, in ns), ms.
double processCpuMs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double ms = 0;
    DIR* d = opendir(tasks.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(readFile(tasks + "/" + e->d_name + "/schedstat"));
        double ns = 0;
        in >> ns;
        ms += ns / 1e6;
    }
    closedir(d);
    return ms;
}

struct Call {
    const char* name;
    std::function<bool(TokenBackend&)> run;
};

}  // namespace

int main(int argc, char** argv) {
    const int roads = argc > 1 ? std::atoi(argv[1]) : 200;
    if (roads < 1) {
        std::fprintf(stderr, "usage: bench_token_host [roads]\n");
        return 2;
    }
    SoftToken token;
    check(token.demo().status == 0, "softskf-admin demo");
    setenv("SOFTSKF_DIR", token.dir().c_str(), 1);

    TokenResult opened;
    std::unique_ptr<TokenBackend> local =
        OpenTokenBackend(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB), opened);
    check(local && opened.ok(), "the back end in this process");
    TokenHostOptions options;
    options.program = SEALGATE_TOKEN_HOST_BIN;
    std::unique_ptr<RemoteTokenBackend> remote =
        RemoteTokenBackend::Start(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB), options, opened);
    check(remote && opened.ok(), "the back end through the host");

    TokenObjectRef rsa, sm2;
    rsa.container = "RSA-SIGN";
    sm2.container = "SM2-SIGN";
    const std::string message = "hello, sealgate";
    const std::string digestInfo =
        std::string("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15) +
        std::string(20, '\x5a');
    const std::vector<Call> calls = {
        {"ListCertificates",
         [](TokenBackend& b) {
             std::vector<TokenCertificate> certs;
             return b.ListCertificates(certs).ok() && certs.size() == 3;
         }},
        {"ReadCertificate",
         [&](TokenBackend& b) {
             std::string der;
             return b.ReadCertificate(rsa, true, der).ok() && !der.empty();
         }},
        {"LoginState",
         [](TokenBackend& b) {
             TokenLoginState state;
             return b.LoginState(state).ok();
         }},
        {"Login (empty PIN)",
         [](TokenBackend& b) {
             SecretText empty;
             int32_t tries = 0;
             return b.Login(empty, tries).ok();
         }},
        {"Sign RSA",
         [&](TokenBackend& b) {
             TokenSignRequest r{rsa, message, HASH_SHA1, MakerCall::Standard, true};
             TokenSignature sig;
             return b.Sign(r, sig).ok() && sig.signature.size() == 256;
         }},
        {"Sign SM2",
         [&](TokenBackend& b) {
             TokenSignRequest r{sm2, message, HASH_SM3, MakerCall::Standard, true};
             TokenSignature sig;
             return b.Sign(r, sig).ok() && !sig.signature.empty();
         }},
        {"SignPrepared RSA",
         [&](TokenBackend& b) {
             TokenSignature sig;
             return b.SignPrepared(rsa, digestInfo, sig).ok();
         }},
    };

    // Both back ends take each call in turn, so that both see the same machine.
    std::vector<std::vector<double>> inProcess(calls.size()), hosted(calls.size());
    std::vector<std::vector<double>> cpuInProcess(calls.size()), cpuHosted(calls.size());
    std::vector<double> added, cpuAdded;
    const pid_t hostPid = remote->HostPid();
    for (int r = -1; r < roads; ++r) {  // the first road warms up and is not counted
        for (size_t i = 0; i < calls.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                TokenBackend& b = side ? static_cast<TokenBackend&>(*remote) : *local;
                const double hostBefore = side ? processCpuMs(hostPid) : 0;
                const double cpuStart = threadCpuMs();
                auto start = Clock::now();
                check(calls[i].run(b), calls[i].name);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                double cpu = threadCpuMs() - cpuStart;
                if (side) cpu += processCpuMs(hostPid) - hostBefore;
                if (r >= 0) {
                    (side ? hosted : inProcess)[i].push_back(ms);
                    (side ? cpuHosted : cpuInProcess)[i].push_back(cpu);
                }
            }
        }
    }
    std::printf("TokenBackend calls on the software token, median of %d roads (ms)\n", roads);
    std::printf("%-20s %12s %12s %10s %14s %14s %10s\n", "call", "in process", "via host", "added",
                "cpu in process", "cpu via host", "cpu added");
    for (size_t i = 0; i < calls.size(); ++i) {
        const double a = median(inProcess[i]), b = median(hosted[i]);
        const double ca = median(cpuInProcess[i]), cb = median(cpuHosted[i]);
        added.push_back(b - a);
        cpuAdded.push_back(cb - ca);
        std::printf("%-20s %12.3f %12.3f %10.3f %14.3f %14.3f %10.3f\n", calls[i].name, a, b, b - a,
                    ca, cb, cb - ca);
    }
    std::printf("median added per call: %.3f ms on the clock, %.3f ms of processor time\n",
                median(added), median(cpuAdded));
    std::printf("(load average now: %s)\n",
                readFile("/proc/loadavg").substr(0, readFile("/proc/loadavg").find(' ')).c_str());
    const pid_t host = remote->HostPid();
    std::printf("one token host (pid %d) after %d roads: %ld KiB resident\n", host, roads + 1,
                rssKiB(host));
    remote.reset();

    // The service after a page's road; any token host it started is listed apart.
    TempDir dir;
    Service service;
    const int port = freePorts(5);
    std::string config = writeSettings(dir.path(), port, 5, 0, 3000);
    patchSettings(config, R"({"access":{"ask":false},"pin":{"program":"","present_empty":true}})");
    check(service.start({"--config", config}, {{"SOFTSKF_DIR", token.dir()}}), "the service");
    check(postCommand(port, "rss", getProvider(SOFTSKF_LIB, 3))["code"].asInt() == 0,
          "getProvider");
    check(postCommand(port, "rss", listCerts(0))["code"].asInt() == 0, "getCertList");
    check(postCommand(port, "rss", selectCert(0, 1, 1))["code"].asInt() == 0, "selectCert");
    check(postCommand(port, "rss", sign(0, message, 0))["code"].asInt() == 0, "sign");
    std::printf("the service (IPv4 process, pid %d) after a page's road: %ld KiB resident\n",
                service.pid(), rssKiB(service.pid()));
    for (pid_t child : childrenOf(service.pid()))
        std::printf("  its child %d (%s): %ld KiB resident\n", child, commandOf(child).c_str(),
                    rssKiB(child));
    return 0;
}
