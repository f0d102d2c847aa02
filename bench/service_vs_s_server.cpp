// Rate of sequential HTTPS exchanges, each on a new TLS connection as a
// browser makes them: sealgate-service (pause 0) against openssl s_server
// -www on the same certificate and key, in the same run.
//
//   bench_service [exchanges]   (default 300)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "Service.h"

using namespace testsupport;

namespace {
// Resident memory, and the part of it that is the process's own (the rest
// is library code shared with every other process that maps it).
std::string memory(pid_t pid) {
    // smaps_rollup gives one set of totals for all mappings of the process, so each label turns up
    // once. If the file can't be opened the loop never runs and both figures are reported as -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    long rss = -1, anon = -1;
    while (std::getline(in, line)) {
        // rfind with position 0 tests whether the line starts with the label. The offsets 4 and 10
        // are the label lengths, and atol skips the padding and stops at the unit: "Rss:   5120
        // kB" gives 5120.
        if (line.rfind("Rss:", 0) == 0) rss = std::atol(line.c_str() + 4);
        if (line.rfind("Anonymous:", 0) == 0) anon = std::atol(line.c_str() + 10);
    }
    return std::to_string(rss) + " KiB resident, " + std::to_string(anon) + " KiB of it anonymous";
}

// Exchanges run strictly one after another, so the result is the inverse of the mean time of one:
// 100 exchanges in 0.5 s give 200. The first reply without `expect` ends the whole run, so failed
// exchanges never count towards a rate.
double rate(int n, const std::string& host, int port, const std::string& request,
            const std::string& expect) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        std::string reply = exchange(host, port, {request}).reply;
        if (reply.find(expect) == std::string::npos) {
            std::fprintf(stderr, "unexpected reply on %d: %s\n", port,
                         reply.substr(0, 200).c_str());
            std::exit(1);
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return n / took.count();
}
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 300;
    TempDir dir;
    // The first of two neighbouring ports: the service listens on this one, the reference server
    // on the next.
    int ports = freePorts(2);
    std::string config = writeSettings(dir.path(), ports, 1, 0, 3000);

    // The same certificate and key for the reference server.
    Json::Value s;
    {
        Json::CharReaderBuilder rb;
        std::istringstream in(readFile(config));
        std::string errs;
        Json::parseFromStream(rb, in, &s, &errs);
    }
    // Each stream is a temporary destroyed at the end of its statement, so the files are flushed
    // and closed before the openssl command below reads them.
    std::ofstream(dir.path() + "/key.pem") << s["tls"]["private_key"].asString();
    std::ofstream(dir.path() + "/cert.b64") << s["tls"]["certificate"].asString();
    std::string pem = dir.path() + "/cert.pem";
    // The setting holds the certificate as Base64 of DER on a single line (hence -A), while
    // s_server is given a PEM file.
    std::system(("openssl base64 -d -A -in " + dir.path() +
                 "/cert.b64 | openssl x509 -inform DER -out " + pem)
                    .c_str());

    Service service;
    if (!service.start({"--config", config})) {
        std::fprintf(stderr, "service did not start:\n%s", service.output().c_str());
        return 1;
    }
    pid_t ref = fork();
    if (ref == 0) {
        // The child leads its own process group, so that its processes can be listed and signalled
        // through `ref` without touching this one.
        setpgid(0, 0);
        std::freopen("/dev/null", "w", stdout);
        std::string accept = "127.0.0.1:" + std::to_string(ports + 1);
        std::string pass = "pass:" + s["tls"]["passphrase"].asString();
        std::string key = dir.path() + "/key.pem";
        execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", pem.c_str(),
               "-key", key.c_str(), "-pass", pass.c_str(), "-www", "-quiet",
               static_cast<char*>(nullptr));
        // Reached only when openssl could not be executed. _exit skips the destructors and stdio
        // buffers copied from the parent, whose directory and service must stay.
        _exit(127);
    }
    // Nothing here reports when s_server is listening, so it gets a fixed time to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string body = R"({"data":{"pcode":99}})";
    const std::string post =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // With -www, s_server answers a GET with a status page whose first line ends in "200 ok", the
    // text looked for below.
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // Warm both up, then measure alternately so that both see the same machine.
    rate(20, "127.0.0.1", service.port4(), post, "\"pid\":99");
    rate(20, "127.0.0.1", ports + 1, get, "200 ok");
    double ours = 0, theirs = 0;
    for (int round = 0; round < 3; ++round) {
        // Integer division: 300 gives three rounds of 100, while 100 gives three of 33, which is
        // why the report prints n / 3 * 3.
        ours += rate(n / 3, "127.0.0.1", service.port4(), post, "\"pid\":99");
        theirs += rate(n / 3, "127.0.0.1", ports + 1, get, "200 ok");
    }
    // The mean of the three rates, so each round weighs the same however long it took.
    ours /= 3;
    theirs /= 3;

    std::printf("exchanges per server: %d (new TLS connection each)\n", n / 3 * 3);
    std::printf("sealgate-service : %8.1f exchanges/s\n", ours);
    std::printf("openssl s_server : %8.1f exchanges/s\n", theirs);
    std::printf("ratio            : %8.3f (aim: at least 0.8)\n", ours / theirs);
    // Memory is read after the load and before the reference server is stopped, while /proc still
    // has both.
    for (pid_t pid : processGroup(service.pid()))
        std::printf("sealgate-service pid %d: %s\n", pid, memory(pid).c_str());
    for (pid_t pid : processGroup(ref))
        std::printf("openssl s_server pid %d: %s\n", pid, memory(pid).c_str());
    // The negative pid signals the whole group; waitpid then reaps the child.
    kill(-ref, SIGTERM);
    waitpid(ref, nullptr, 0);
    return 0;
}
