// Latency of a normal request to the real service while 0, 10 and 100 idle
// peers hold connections open (a third each: silent TCP, a lone ClientHello,
// TLS idle after the handshake), measured side by side in one run.
// Aim: the median with 100 idle peers within 1.5x of the median with none.
//
//   bench_idle_peers [requests per round] [rounds]   (default 40 and 5)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Measure.h"
#include "Service.h"

using namespace testsupport;
using bench::Clock;
using bench::median;
using bench::percentile;

int main(int argc, char** argv) {
    const int perRound = argc > 1 ? std::atoi(argv[1]) : 40;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    TempDir dir;
    const int port = freePorts(1);
    // Idle peers must stay for the whole run, and all of them must be held.
    std::string config = writeSettings(dir.path(), port, 1, 0, 600000);
    patchSettings(config, R"({"listen":{"max_connections":256}})");

    Service service;
    if (!service.start({"--config", config})) {
        std::fprintf(stderr, "service did not start:\n%s", service.output().c_str());
        return 1;
    }
    const std::string body = R"({"interfacetype":1})";
    const int counts[] = {0, 10, 100};
    std::vector<double> latency[3];

    // Each round measures every count in turn, so that all see the same machine.
    post("127.0.0.1", port, body);
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            std::vector<std::unique_ptr<IdlePeer>> idle;
            for (int i = 0; i < counts[k]; ++i)
                idle.push_back(
                    std::make_unique<IdlePeer>(port, static_cast<IdlePeer::Stage>(i % 3)));
            for (int i = 0; i < perRound; ++i) {
                auto start = Clock::now();
                std::string reply = post("127.0.0.1", port, body);
                std::chrono::duration<double, std::milli> took = Clock::now() - start;
                if (reply.find("\"code\":0") == std::string::npos) {
                    std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
                    return 1;
                }
                latency[k].push_back(took.count());
            }
        }
    }

    std::printf("requests per count: %d (new TLS connection each, pause_ms 0)\n",
                perRound * rounds);
    for (int k = 0; k < 3; ++k)
        std::printf("%3d idle peers : median %7.2f ms, 90th percentile %7.2f ms\n", counts[k],
                    median(latency[k]), percentile(latency[k], 0.9));
    std::printf("ratio median(100)/median(0): %.3f (aim: at most 1.5)\n",
                median(latency[2]) / median(latency[0]));
    return 0;
}
