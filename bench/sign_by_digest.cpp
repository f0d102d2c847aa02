// Signing a document by its digest against sending it whole, through the real service on the
// software token's RSA 2048 key, side by side in one run. By digest: the client hashes the
// document (SHA-256, as a page's WebCrypto does) and sends one signDigest request with the 32
// bytes; documents of 1, 10 and 100 MB. Whole: one sign request (detached, SHA-256) carrying a
// 700 KB document in Base64, about the largest the 1 MiB request buffer takes. Each request is a
// new TLS connection, as a page's often is. Medians of N rounds, the roads taken in turn within
// each round.
//
//   bench_sign_by_digest [rounds]   (default 7)
#include <json/json.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Crypto.h"
#include "JsonText.h"
#include "Measure.h"
#include "PageCommands.h"
#include "SoftToken.h"

using namespace testsupport;
using bench::check;
using bench::Clock;
using bench::median;
using bench::msSince;

namespace {
const std::string kLib = SOFTSKF_LIB;
const std::string kSession = "bench-digest";
constexpr int kFlagsSha256Detached = 6 | 16;

std::string signDigestCommand(const std::string& digest) {
    return R"({"ccode":6,"pid":0,"digest":")" + base64(digest) + R"(","alg":"sha256"})";
}

struct Road {
    std::string name;
    size_t documentBytes;
    bool byDigest;
    std::vector<double> hashMs, requestMs;
    size_t requestBytes = 0;
};
}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: bench_sign_by_digest [rounds]\n");
        return 2;
    }
    SoftToken token;
    check(token.demo().status == 0, "softskf-admin demo");
    // The token's plain RSA call hashes with SHA-256, so that both roads sign SHA-256.
    check(token.admin("set rsa-digest sha256").status == 0, "softskf-admin set rsa-digest");
    RunningService running;
    running.start(R"({"pin":{"present_empty":true}})", {{"SOFTSKF_DIR", token.dir()}});
    check(running.started, "the service did not start");
    Json::Value r = running.post(kSession, getProvider(kLib, 3));
    check(r["pid"].asInt() == 0, "getProvider", compact(r));
    r = running.post(kSession, listCerts(0));
    check(r["code"].asInt() == 0, "getCertList", compact(r));
    r = running.post(kSession, selectCert(0, 1, 1));
    check(r["code"].asInt() == 0, "selectCert", compact(r));

    std::string document(100u << 20, '\0');
    check(RAND_bytes(reinterpret_cast<unsigned char*>(document.data()),
                     static_cast<int>(document.size())) == 1,
          "RAND_bytes");
    std::vector<Road> roads = {{"1 MB by digest", 1u << 20, true, {}, {}},
                               {"10 MB by digest", 10u << 20, true, {}, {}},
                               {"100 MB by digest", 100u << 20, true, {}, {}},
                               {"700 KB whole (sign)", 700u << 10, false, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (Road& road : roads) {
            std::string command;
            Clock::time_point start = Clock::now();
            if (road.byDigest) {
                unsigned char md[SHA256_DIGEST_LENGTH];
                SHA256(reinterpret_cast<const unsigned char*>(document.data()), road.documentBytes,
                       md);
                command = signDigestCommand(std::string(reinterpret_cast<char*>(md), sizeof md));
            }
            road.hashMs.push_back(msSince(start));
            // The whole road builds its command (Base64 of the document) as part of the request.
            start = Clock::now();
            if (!road.byDigest)
                command = sign(0, document.substr(0, road.documentBytes), kFlagsSha256Detached);
            road.requestBytes = envelope(kSession, command).size();
            r = running.post(kSession, command);
            road.requestMs.push_back(msSince(start));
            check(r["code"].asInt() == 0 && !r["signed"].asString().empty(), road.name.c_str(),
                  compact(r));
        }
    }

    std::printf(
        "Signing on the software token's RSA 2048 key through the service, SHA-256; "
        "medians of %d rounds\n\n",
        rounds);
    std::printf("%-22s %14s %14s %12s %16s\n", "road", "client hash ms", "request ms", "total ms",
                "request body B");
    for (const Road& road : roads) {
        const double hash = median(road.hashMs), request = median(road.requestMs);
        std::printf("%-22s %14.2f %14.2f %12.2f %16zu\n", road.name.c_str(), hash, request,
                    hash + request, road.requestBytes);
    }
    return 0;
}
