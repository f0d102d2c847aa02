// The consent and PIN dialogs in a real pinentry (pinentry-gtk-2 on a virtual
// X display), answered as a person does: by reading the window's title, typing
// the PIN and pressing Return. The fake pinentry of the other tests speaks the
// protocol as the service expects it; this one is the program people run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <future>

#include "Command.h"
#include "Crypto.h"
#include "Oracles.h"
#include "TokenPages.h"

using namespace testsupport;

#if defined(REAL_PINENTRY) && defined(XVFB_PROGRAM) && defined(XDOTOOL_PROGRAM)
namespace {

// An X server without a screen, on a display number it picks itself.
struct VirtualDisplay {
    pid_t pid = -1;
    std::string name;  // ":N"

    VirtualDisplay() {
        int numberPipe[2];
        if (pipe(numberPipe) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(numberPipe[1], 3);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(XVFB_PROGRAM, XVFB_PROGRAM, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                  "800x600x24", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(numberPipe[1]);
        std::string number;
        char c;
        while (read(numberPipe[0], &c, 1) == 1 && c != '\n') number += c;
        close(numberPipe[0]);
        if (!number.empty()) name = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// xdotool on `display`; its output.
CommandResult xdotool(const std::string& display, const std::string& arguments) {
    return runCommand("DISPLAY=" + display + " timeout 60 " XDOTOOL_PROGRAM " " + arguments +
                      " 2>&1");
}

// Waits for the dialog titled `title`, sends it `keys` (xdotool's words after
// "type" or "key") and waits until it has closed.
void answer(const std::string& display, const std::string& title,
            const std::vector<std::string>& keys) {
    const CommandResult found =
        xdotool(display, "search --sync --onlyvisible --name " + shellQuote(title));
    ASSERT_EQ(found.status, 0) << found.out;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    for (const std::string& k : keys) ASSERT_EQ(xdotool(display, k).status, 0) << k;
    for (int i = 0; i < 600 && xdotool(display, "getwindowname " + window).status == 0; ++i)
        usleep(100 * 1000);
}

const std::string kConsentTitle = "sealgate: a web page wants to use your token";
const std::string kPinTitle = "sealgate: token PIN";
const std::vector<std::string> kAllowOnce = {"key Tab Tab Return"};
}  // namespace

TEST(RealPinentry, APersonAllowsThePageAndTypesThePinAndTheSignatureIsMade) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    PinToken token;
    Running r(R"({"access":{"ask":true},"pin":{"program":")" REAL_PINENTRY R"("}})",
              {{"SOFTSKF_DIR", token.dir()}, {"DISPLAY", display.name}});
    ASSERT_TRUE(r.started) << r.service.output();
    const std::string bank = "https://bank.example";
    ASSERT_EQ(r.post("p", getProvider(SOFTSKF_LIB, 3), bank)["code"].asInt(), 0);

    // Listing asks first. The dialog starts on "Deny", so Return alone
    // refuses; Tab twice reaches "Allow once", after "Always allow". (A
    // refusal holds for a minute, so another origin than the signer's shows it.)
    const std::string shop = "https://shop.example";
    ASSERT_EQ(r.post("d", getProvider(SOFTSKF_LIB, 3), shop)["code"].asInt(), 0);
    auto denied = std::async(std::launch::async, [&] { return r.post("d", listCerts(0), shop); });
    answer(display.name, kConsentTitle, {"key Return"});
    EXPECT_EQ(denied.get()["code"].asInt(), -1);
    auto listed = std::async(std::launch::async, [&] { return r.post("p", listCerts(0), bank); });
    answer(display.name, kConsentTitle, kAllowOnce);
    ASSERT_EQ(listed.get()["certnumber"].asInt(), 1) << r.service.output();
    ASSERT_EQ(r.post("p", selectCert(0, 1, 1), bank)["code"].asInt(), 0);

    // Signing asks again, then the token wants its PIN, typed into the
    // dialog: a wrong one costs a try and answers the token's code.
    auto refused = std::async(std::launch::async, [&] { return r.post("p", kSign, bank); });
    answer(display.name, kConsentTitle, kAllowOnce);
    answer(display.name, kPinTitle, {"type --delay 40 000000", "key Return"});
    EXPECT_EQ(refused.get()["code"].asUInt(), kPinIncorrect) << r.service.output();
    EXPECT_EQ(token.triesLeft(), 9);

    // The right one signs, and openssl checks the signature.
    auto signedReply = std::async(std::launch::async, [&] { return r.post("p", kSign, bank); });
    answer(display.name, kConsentTitle, kAllowOnce);
    answer(display.name, kPinTitle, {"type --delay 40 123456", "key Return"});
    const Json::Value reply = signedReply.get();
    ASSERT_EQ(reply["code"].asInt(), 0) << r.service.output();
    TempDir scratch;
    EXPECT_TRUE(
        oracle::cmsVerify(scratch.path(), unbase64(reply["signed"].asString()), kMsg, false));
    EXPECT_EQ(token.triesLeft(), 10);
}
#else
TEST(RealPinentry, APersonAllowsThePageAndTypesThePinAndTheSignatureIsMade) {
    GTEST_SKIP() << "needs pinentry-gtk-2, Xvfb and xdotool";
}
#endif
