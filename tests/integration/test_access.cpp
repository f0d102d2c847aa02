// Who may use a token, through the real service: which token libraries are
// opened, how a PIN reaches the token, and which web origins are asked about.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

#include "Oracles.h"
#include "ServiceHarness.h"

using namespace harness;

namespace {
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder rb;
    std::istringstream in(text);
    std::string errs;
    if (!Json::parseFromStream(rb, in, &v, &errs)) return Json::Value("unparsable: " + text);
    return v;
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    return Json::writeString(wb, v);
}

// A service on one port with the harness settings and `patch` merged in.
struct Running {
    TempDir dir;
    Service service;
    std::string config;
    bool started = false;

    explicit Running(const std::string& patch = "{}", const std::map<std::string, std::string>& env = {}) {
        config = writeSettings(dir.path(), freePorts(1), 1, 0, 5000);
        patchSettings(config, patch);
        started = service.start({"--config", config}, env);
    }

    // One command in session `id`; `origin` becomes the Origin header when not empty.
    Json::Value call(const std::string& id, const std::string& data, const std::string& origin = "") {
        std::string body = R"({"id":")" + id + R"(","data":)" + data + "}";
        std::string req = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n" +
                          (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return parse(bodyOf(exchange("127.0.0.1", service.port4(), {req}).reply));
    }
};

std::string load(const std::string& lib, int type) {
    return R"({"pcode":0,"name":")" + lib + R"(","type":)" + std::to_string(type) + "}";
}
}  // namespace

TEST(TrustedLibraries, ALibraryInAFolderOthersCanWriteIsNeverOpened) {
    TempDir drop;  // under /tmp, where anybody may put a file
    const std::string lib = drop.path() + "/libdownloaded.so";
    oracle::writeFile(lib, oracle::readFile(MARKER_LIB));
    const std::string fifo = drop.path() + "/libfifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string marker = drop.path() + "/constructor-ran";

    {
        // Listed or not, a FIFO is no library: answered at once, not waited on.
        const std::string token = drop.path() + "/token";
        ASSERT_EQ(oracle::sh(std::string(SOFTSKF_ADMIN) + " --dir " + token + " demo"), 0);
        Running r(R"({"tokens":{"libraries":[")" + fifo + R"("]}})",
                  {{"SEALGATE_MARKER", marker}, {"SOFTSKF_DIR", token}});
        ASSERT_TRUE(r.started) << r.service.output();
        ASSERT_EQ(r.call("s", load(SOFTSKF_LIB, 3))["code"].asInt(), 0);  // the harness lists it
        for (int type : {3, 4}) {
            EXPECT_EQ(compact(r.call("s", load(lib, type))), R"({"code":2,"pcode":0,"pid":-1})");
            EXPECT_EQ(compact(r.call("s", load(fifo, type))), R"({"code":2,"pcode":0,"pid":-1})");
        }
        // The device probe names a library too.
        EXPECT_EQ(compact(r.call("s", R"({"pcode":9,"pid":0,"name":")" + lib + R"(","type":3})")), R"({"dev":-1})");
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the refused library's constructor ran";
        const std::string log = r.service.output();
        EXPECT_NE(log.find("token library " + lib + " refused: "), std::string::npos) << log;
        EXPECT_NE(log.find("token library " + fifo + " refused: not a regular file"), std::string::npos) << log;
    }
    {
        // The same file, once the person lists it, is opened (and is no token).
        Running r(R"({"tokens":{"libraries":[")" + lib + R"("]}})", {{"SEALGATE_MARKER", marker}});
        ASSERT_TRUE(r.started) << r.service.output();
        EXPECT_EQ(r.call("s", load(lib, 3))["code"].asInt(), 2);
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << r.service.output();
    }
}
