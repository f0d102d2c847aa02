// The service's TLS against the clients that meet it: openssl s_client for
// what is refused (TLS 1.0 and 1.1, static RSA, CBC, DHE) and accepted, and
// curl, Python's ssl and Chromium verifying the chain against the CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "Command.h"
#include "PageCommands.h"
#include "Service.h"
#include "SharedService.h"
#include "VersionReply.h"

using namespace testsupport;

namespace {
class TlsClients : public SharedService<TlsClients> {};
}  // namespace

TEST_F(TlsClients, OnlyTls12WithEcdheAeadOrTls13) {
    struct Case {
        std::string options, refusal;
    };  // refusal: the alert the server sends, or empty
    const Case cases[] = {
        // The client allows the old versions at security level 0: the refusal is the service's.
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version"},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version"},
        {"-tls1_2 -cipher AES128-GCM-SHA256", "alert handshake failure"},        // static RSA
        {"-tls1_2 -cipher AES256-SHA256", "alert handshake failure"},            // static RSA, CBC
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "alert handshake failure"},     // CBC with SHA-1
        {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", "alert handshake failure"},  // CBC
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256",
         "alert handshake failure"},  // finite-field DH
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", ""},
        {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", ""},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", ""},
        {"-tls1_3", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        int rc = run(std::string(OPENSSL_CLI) +
                         " s_client -brief -connect 127.0.0.1:" + std::to_string(port()) +
                         " -CAfile " + ca() + " " + c.options + " </dev/null",
                     &out);
        if (c.refusal.empty()) {
            EXPECT_EQ(rc, 0) << c.options << "\n" << out;
            EXPECT_NE(out.find("Verification: OK"), std::string::npos) << c.options << "\n" << out;
        } else {
            EXPECT_NE(rc, 0) << c.options;
            EXPECT_NE(out.find(c.refusal), std::string::npos) << c.options << "\n" << out;
        }
    }
}

TEST_F(TlsClients, CurlAndPythonVerifyAndTalk) {
    if (std::string(CURL_CLI).empty() || std::string(PYTHON3_CLI).empty())
        GTEST_SKIP() << "curl or python3 missing";
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        std::string out;
        const int p = std::string(host) == "[::1]" ? s_running->service.port6() : port();
        std::string url = std::string("https://") + host + ":" + std::to_string(p) + "/";
        EXPECT_EQ(run(std::string(CURL_CLI) + " -sS --cacert " + ca() +
                          " --data '{\"interfacetype\":1}' " + url,
                      &out),
                  0);
        EXPECT_EQ(out, versionJson()) << host;

        const std::string script =
            "import ssl,sys,http.client\n"
            "ctx=ssl.create_default_context(cafile=sys.argv[1])\n"
            "c=http.client.HTTPSConnection(sys.argv[2],int(sys.argv[3]),context=ctx)\n"
            "c.request('POST','/',body='{\"interfacetype\":1}')\n"
            "v=c.sock.version()\n"
            "sys.stdout.write(c.getresponse().read().decode()+' '+v)\n";
        writeFile(s_running->dir.path() + "/client.py", script);
        std::string bare = std::string(host) == "[::1]" ? "::1" : host;
        EXPECT_EQ(run(std::string(PYTHON3_CLI) + " " + s_running->dir.path() + "/client.py " +
                          ca() + " " + bare + " " + std::to_string(p),
                      &out),
                  0)
            << out;
        EXPECT_EQ(out, versionJson() + " TLSv1.3") << host;
    }
}

// Chromium, trusting the CA through its NSS database as on a desktop, opens
// the service's address and shows the status page.
// A client that keeps the session the service hands out resumes it on its
// next connection, skipping the full handshake as browsers do, and gets the
// same reply bytes.
TEST_F(TlsClients, SessionsAreResumed) {
    const std::string request =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 19\r\n\r\n"
        R"({"interfacetype":1})";
    TlsSessions sessions;
    const Exchange first = exchange("127.0.0.1", port(), {request}, "", 10000, &sessions);
    const Exchange again = exchange("127.0.0.1", port(), {request}, "", 10000, &sessions);
    EXPECT_TRUE(first.handshake && !first.resumed);
    EXPECT_TRUE(again.handshake && again.resumed);
    EXPECT_EQ(again.reply, first.reply);
    EXPECT_EQ(bodyOf(again.reply), versionJson());

    // openssl s_client: a session written by one connection is reused by the next.
    const std::string dir = s_running->dir.path();
    writeFile(dir + "/version.http", request);
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        const std::string client = std::string(OPENSSL_CLI) +
                                   " s_client -connect 127.0.0.1:" + std::to_string(port()) + " " +
                                   version + " -ign_eof -sess_";
        std::string out;
        ASSERT_EQ(run(client + "out " + dir + "/tls.session <" + dir + "/version.http", &out), 0)
            << out;
        EXPECT_NE(out.find("New, TLSv1."), std::string::npos) << version << "\n" << out;
        ASSERT_EQ(run(client + "in " + dir + "/tls.session <" + dir + "/version.http", &out), 0)
            << out;
        EXPECT_NE(out.find("Reused, TLSv1."), std::string::npos) << version << "\n" << out;
        EXPECT_NE(out.find(versionJson()), std::string::npos) << version << "\n" << out;
    }
}

TEST_F(TlsClients, ChromiumOpensTheStatusPage) {
    if (run("command -v chromium >/dev/null && command -v certutil >/dev/null") != 0)
        GTEST_SKIP() << "chromium or certutil missing";
    const std::string home = s_running->dir.path() + "/home";
    const std::string db = "sql:" + home + "/.pki/nssdb";
    ASSERT_EQ(
        run("mkdir -p " + home + "/.pki/nssdb && certutil -d " + db + " -N --empty-password && " +
            "certutil -d " + db + " -A -t C,, -n sealgate-test -i " + ca()),
        0);
    std::string out;
    // --no-sandbox: the tests run as root, where Chromium's sandbox refuses to start.
    run("HOME=" + home +
            " timeout 120 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + home +
            "/profile --dump-dom https://127.0.0.1:" + std::to_string(port()) + "/ 2>/dev/null",
        &out);
    EXPECT_NE(out.find("this address is used by web pages to reach your security tokens"),
              std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("<td>2\\.0\\.0\\.1</td>"))) << out;
}
