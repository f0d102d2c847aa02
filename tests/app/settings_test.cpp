/*
 * Checks where the settings file is looked for and what loading it accepts, refuses and warns
 * about. The search test changes environment variables of the test process itself, so it puts HOME
 * back and clears the others. The other tests write JSON to a temporary file, call LoadSettings,
 * and compare the Settings, the error text or the warnings. Most cases are table rows that quote
 * only the telling part of a message, so a new rule usually needs just one more row.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include "TempDir.h"
#include "app/Settings.h"

TEST(Settings, SearchOrder) {
    // A value inherited from the shell would otherwise win over the default path.
    unsetenv("SEALGATE_CONFIG");
    // The expected path depends on who runs the test, so it is asked for with the same root check.
    EXPECT_EQ(FindSettingsPath(""), DefaultSettingsPath(getuid() == 0));
    EXPECT_EQ(DefaultSettingsPath(true), "/etc/sealgate/sealgate.json");
    const char* home = std::getenv("HOME");
    const std::string savedHome = home ? home : "";
    setenv("HOME", "/home/ann", 1);
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(DefaultSettingsPath(false), "/home/ann/.config/sealgate/sealgate.json");
    setenv("XDG_CONFIG_HOME", "/home/ann/cfg", 1);
    EXPECT_EQ(DefaultSettingsPath(false), "/home/ann/cfg/sealgate/sealgate.json");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored, as the XDG rules say
    EXPECT_EQ(DefaultSettingsPath(false), "/home/ann/.config/sealgate/sealgate.json");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", savedHome.c_str(), 1);
    setenv("SEALGATE_CONFIG", "/from/env.json", 1);
    EXPECT_EQ(FindSettingsPath(""), "/from/env.json");
    // SEALGATE_CONFIG is still set here, which shows that a path given by the caller wins over it.
    EXPECT_EQ(FindSettingsPath("/from/cli.json"), "/from/cli.json");
    unsetenv("SEALGATE_CONFIG");
}

TEST(Settings, DefaultsAndErrors) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/s.json";
    struct Case {
        std::string content;
        bool ok;
        // Looked at only in rows that must fail.
        std::string mentions;
    };
    // Rows fail for a wrong type, such as the string "5376" for a port, or for a value out of
    // range. First port 65535 with a count of 2 would need port 65536, above the highest TCP port,
    // and the error names the count. A pause of 0 is accepted, while 0 for a port, a timeout or a
    // connection limit is not.
    const Case cases[] = {
        {"{}", true, ""},
        {R"({"listen":{"pause_ms":0}})", true, ""},
        {"{", false, "not a JSON object"},
        {"[]", false, "not a JSON object"},
        {R"({"listen":{"first_port":"5376"}})", false, "listen.first_port"},
        {R"({"listen":{"first_port":0}})", false, "listen.first_port"},
        {R"({"listen":{"first_port":65535,"port_count":2}})", false, "listen.port_count"},
        {R"({"listen":{"request_timeout_ms":true}})", false, "listen.request_timeout_ms"},
        {R"({"tls":"x"})", false, "member tls"},
        {R"({"tls":{"certificate":1}})", false, "tls.certificate"},
        {R"({"request":{"key":"short"}})", false, "request.key"},
        {R"({"request":{"mask":"zz"}})", false, "request.mask"},
        {R"({"skf":{"maker_pin":[]}})", false, "skf.maker_pin"},
        {R"({"listen":{"max_connections":0}})", false, "listen.max_connections"},
        {R"({"sessions":{"max":"256"}})", false, "sessions.max"},
        {R"({"tokens":{"libraries":"/opt/x.so"}})", false, "tokens.libraries"},
        {R"({"tokens":{"libraries":["/opt/x.so",1]}})", false, "tokens.libraries"},
        {R"({"tokens":{"folders":["tokens"]}})", false,
         "tokens.folders must be a list of absolute"},
        {R"({"tokens":{"folders":[""]}})", false, "tokens.folders"},
        {R"({"tokens":{"call_timeout_ms":0}})", false,
         "tokens.call_timeout_ms must be an integer from 1 to 3600000"},
        {R"({"tokens":{"call_timeout_ms":"60000"}})", false, "tokens.call_timeout_ms"},
        {R"({"access":{"ask":1}})", false, "access.ask"},
        {R"({"access":{"origins":[true]}})", false, "access.origins"},
        {R"({"pin":{"present_empty":"no"}})", false, "pin.present_empty"},
    };
    for (const auto& c : cases) {
        // The unnamed stream closes at the end of the statement, so the text is on disk before
        // LoadSettings opens the file. Opening it also empties out the previous row's text.
        std::ofstream(path) << c.content;
        // New for each row, so that a value left by an earlier row cannot pass for a default.
        Settings s;
        std::string error;
        EXPECT_EQ(LoadSettings(path, s, error), c.ok) << c.content;
        if (c.ok) {
            EXPECT_EQ(s.requestKey, kDefaultRequestKey);
            EXPECT_EQ(s.requestMask.size(), 32u);
            EXPECT_EQ(s.portCount, 5);
            EXPECT_EQ(s.tokenCallTimeoutMs, 60000);
            // The extra parentheses stop the macro from taking the comma between the two folders
            // as the start of another argument.
            EXPECT_EQ(s.tokenFolders, (std::vector<std::string>{"/opt/sealgateservice.kq",
                                                                "/usr/lib/sealgate/tokens"}));
        } else {
            // rfind with position 0 matches only at the start, so the message must begin with the
            // file's path.
            EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
            EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        }
    }
    // The adjacent raw strings join into one JSON text.
    std::ofstream(path) << R"({"tokens":{"libraries":["/usr/lib/a.so"],"folders":["/srv/t"],)"
                           R"("call_timeout_ms":120000},)"
                           R"("access":{"ask":false,)"
                           R"("origins":["https://*.example.cn"],"same_user_only":false},)"
                           R"("pin":{"program":"","present_empty":true},"sessions":{"max":3}})";
    {
        Settings s;
        std::string error;
        ASSERT_TRUE(LoadSettings(path, s, error)) << error;
        EXPECT_EQ(s.tokenLibraries, std::vector<std::string>{"/usr/lib/a.so"});
        // A list in the file replaces the default folders instead of adding to them.
        EXPECT_EQ(s.tokenFolders, std::vector<std::string>{"/srv/t"});
        EXPECT_EQ(s.tokenCallTimeoutMs, 120000);
        EXPECT_FALSE(s.accessAsk);
        EXPECT_EQ(s.accessOrigins, std::vector<std::string>{"https://*.example.cn"});
        EXPECT_FALSE(s.sameUserOnly);
        EXPECT_EQ(s.pinProgram, "");
        EXPECT_TRUE(s.pinPresentEmpty);
        EXPECT_EQ(s.maxSessions, 3);
        // Not in the file, so it keeps its default although other members are set.
        EXPECT_EQ(s.maxConnections, 64);
    }
    Settings s;
    std::string error;
    EXPECT_FALSE(LoadSettings(dir.path() + "/missing.json", s, error));
    EXPECT_NE(error.find("missing.json"), std::string::npos);
}

TEST(Settings, WarnsAboutUnknownMembersAndReadableFiles) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/s.json";
    struct Case {
        std::string content;
        mode_t mode;
        std::vector<std::string> mentions;
    };
    // Unknown members are gathered into one warning, nested ones with their parent's name, as in
    // tls.pass. Modes 0644 and 0640 both bring the warning about readers: access for the group
    // alone is enough.
    const Case cases[] = {
        {R"({"listen":{"first_port":5376},"pin":{"program":"x"}})", 0600, {}},
        {R"({"listen":{"frist_port":5376}})", 0600, {"unknown members ignored: listen.frist_port"}},
        {R"({"colour":"blue","tls":{"passphrase":"p","pass":"q"}})",
         0600,
         {"unknown members ignored: colour, tls.pass"}},
        {R"({})",
         0644,
         {"other users can read this file, which holds the key's pass phrase (chmod 600 " + path +
          ")"}},
        {R"({"x":1})", 0640, {"unknown members ignored: x", "other users can read"}},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.content;
        // Set explicitly, because a new file's mode depends on the umask and an existing file
        // keeps the mode of the row before.
        chmod(path.c_str(), c.mode);
        Settings s;
        std::string error;
        ASSERT_TRUE(LoadSettings(path, s, error)) << error;
        std::string all;
        for (const auto& w : s.warnings) all += w + "\n";
        // The count catches a warning that no row expects; the search below would miss it.
        EXPECT_EQ(s.warnings.size(), c.mentions.size()) << all;
        for (const auto& m : c.mentions)
            EXPECT_NE(all.find(m), std::string::npos) << c.content << "\n" << all;
    }
}
