// The token host protocol and RemoteTokenBackend, against a host program
// whose library is a file of instructions (FakeTokenHost.cpp): every field
// crosses both ways, and a host that crashes, aborts, exits, hangs or closes
// its socket is replaced while the caller gets the family's failure code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "TempDir.h"
#include "token/RemoteTokenBackend.h"

namespace {

using testsupport::TempDir;

// A host that died can send no code, so its caller gets one of these two: the first for kTokenSkf,
// the second for kTokenPkcs11.
constexpr uint32_t kSarFail = 0x0A000001;
constexpr uint32_t kCkrGeneralError = 0x5;

class RemoteBackendTest : public ::testing::Test {
protected:
    // A back end on a fresh host whose instructions are `text`.
    std::unique_ptr<RemoteTokenBackend> start(const std::string& text, int type = kTokenSkf,
                                              int timeoutMs = 60000) {
        // The file is written before it is opened, because the host reads its instructions while
        // it starts. The long default deadline keeps slow machines from ending calls in tests that
        // are not about it.
        m_library = m_dir.write("library", text);
        TokenHostOptions options;
        options.program = FAKE_TOKEN_HOST;
        options.callTimeoutMs = timeoutMs;
        // Returns null when the host does not start; m_started then holds the reason.
        return RemoteTokenBackend::Start(type, LibraryFile::OpenPath(m_library), options,
                                         m_started);
    }
    // Rewrites the same file in place, so the descriptor a running host holds sees the new text at
    // its next call. Putting a new file under the name would leave that host with the old one.
    // Needs start first, which sets m_library.
    void instruct(const std::string& text) { testsupport::writeFile(m_library, text); }

    TempDir m_dir;
    std::string m_library;
    TokenResult m_started;
};

// Signal 0 checks that the process exists without disturbing it. The test for a positive number
// matters because HostPid is -1 without a host, and kill(-1, ...) addresses every process it may
// signal. A zombie still counts as running, so false for a child also means it has been waited
// for.
bool running(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST_F(RemoteBackendTest, EveryCallCarriesItsInputsAndOutputs) {
    auto backend = start("");
    ASSERT_TRUE(backend) << static_cast<int>(m_started.status);
    EXPECT_TRUE(m_started.ok());
    EXPECT_EQ(backend->Type(), kTokenSkf);
    EXPECT_EQ(backend->NotLoggedInCode(), 0x0A00002Du);

    // The two entries differ in which fields are empty, so a field that is dropped or shifted on
    // the way shows up here.
    std::vector<TokenCertificate> list;
    ASSERT_TRUE(backend->ListCertificates(list).ok());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ref.container, "c1");
    EXPECT_EQ(list[0].der, "der-1");
    EXPECT_EQ(list[1].ref.der, "der-2");
    EXPECT_EQ(list[1].ref.id, std::string("id\0x", 4));
    EXPECT_EQ(list[1].ref.label, "label 2");

    // A failed call must leave the caller's output as it was, which the starting text makes
    // visible.
    std::string der = "untouched";
    TokenResult missing = backend->ReadCertificate({}, true, der);
    EXPECT_EQ(missing.status, TokenStatus::NotFound);
    EXPECT_EQ(missing.code, 0x0A00001Cu);
    EXPECT_EQ(der, "untouched");
    ASSERT_TRUE(backend->ReadCertificate(list[0].ref, false, der).ok());
    EXPECT_EQ(der, "c1/enc");

    std::vector<std::string> names;
    ASSERT_TRUE(backend->DeviceNames(names).ok());
    // The empty name in the middle must keep its place in the list.
    EXPECT_EQ(names, (std::vector<std::string>{"dev0", "", "dev 2"}));

    // Signing needs the login, which holds on the token for later calls.
    TokenSignRequest request{list[1].ref, std::string("a\0b", 3), HASH_SM3, MakerCall::WDC1, false};
    TokenSignature sig;
    // Tried before the login on purpose: the refusal's status and code both have to come back.
    TokenResult refused = backend->Sign(request, sig);
    EXPECT_EQ(refused.status, TokenStatus::NotLoggedIn);
    EXPECT_EQ(refused.code, 0x0A00002Du);
    SecretText pin;
    pin.assign("9999", 4);
    // Starts at -1, so that the 2 can only have come from the host.
    int32_t tries = -1;
    TokenResult wrong = backend->Login(pin, tries);
    EXPECT_EQ(wrong.status, TokenStatus::PinIncorrect);
    EXPECT_EQ(tries, 2);
    pin.assign("1234", 4);
    ASSERT_TRUE(backend->Login(pin, tries).ok());
    TokenLoginState state;
    ASSERT_TRUE(backend->LoginState(state).ok());
    EXPECT_TRUE(state.loggedIn);
    EXPECT_TRUE(state.pinPad);
    ASSERT_TRUE(backend->Sign(request, sig).ok());
    // Three message bytes, zero included, then "|6|2|0" for digest, maker and signingKey make the
    // 9 bytes compared.
    EXPECT_EQ(sig.signature, std::string("a\0b|6|2|0", 9));
    EXPECT_EQ(sig.certificate, "der-2");
    EXPECT_FALSE(sig.plain);
    // sig still holds the last answer, so the new text shows that the reply replaced it.
    ASSERT_TRUE(backend->SignPrepared(list[0].ref, "e", sig).ok());
    EXPECT_EQ(sig.signature, "prepared:e");

    std::string out;
    ASSERT_TRUE(backend->Encrypt(list[0].ref, "abc", out).ok());
    EXPECT_EQ(out, "cba");
    // The code is the length of the five bytes sent, which shows that the input arrived although
    // the call fails.
    TokenResult failed = backend->Decrypt(list[0].ref, "12345", out);
    EXPECT_EQ(failed.status, TokenStatus::Failed);
    EXPECT_EQ(failed.code, 5u);

    // Each field gets a different value, so two that were swapped on the way would change the
    // joined text below. The negative serial and the non-ASCII name test the sign and the raw
    // bytes.
    csr_t csr;
    csr.keyLabel = "k";
    csr.bExportable = true;
    csr.keySize = 2048;
    csr.keySerial = -1;
    csr.notAfter = 365;
    csr.CN = "名前";
    csr.O = "O";
    csr.OU = "OU";
    csr.C = "CN";
    csr.E = "e@x";
    csr.ST = "st";
    csr.L = "l";
    csr.hash = HASH_SHA256;
    ASSERT_TRUE(backend->GenerateRequest(csr, out).ok());
    // The true flag prints as 1 and HASH_SHA256 as 7.
    EXPECT_EQ(out, "k|1|2048|-1|365|名前|O|OU|CN|e@x|st|l|7");

    TokenImport import;
    import.certificate = "cert";
    import.withKeyPair = true;
    import.wrappedKey = "w";
    import.encryptedKeyPair = "k";
    // Accepted because both key fields are one byte long; below, clearing the flag alone turns the
    // answer into BadInput.
    EXPECT_EQ(backend->Import(import).status, TokenStatus::Ok);
    import.withKeyPair = false;
    EXPECT_EQ(backend->Import(import).status, TokenStatus::BadInput);
    EXPECT_EQ(backend->LoginOnPinPad().status, TokenStatus::NotSupported);
    EXPECT_TRUE(backend->Reconnect().ok());
    EXPECT_TRUE(backend->Reset().ok());
    EXPECT_TRUE(backend->PresentEmptyPin().ok());

    // The host writes no core file, and no other process of ours may read
    // its memory (its /proc entries then belong to root).
    const pid_t pid = backend->HostPid();
    const std::string proc = "/proc/" + std::to_string(pid);
    // Both numbers must be 0, the soft limit and the hard one, so that the host cannot raise it
    // again.
    EXPECT_TRUE(std::regex_search(testsupport::readFile(proc + "/limits"),
                                  std::regex("Max core file size +0 +0 ")));
    struct stat st {};
    ASSERT_EQ(stat(proc.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // The host goes with its back end.
    EXPECT_TRUE(running(pid));
    // Destroying the back end has to end the host and also wait for it before returning: the check
    // follows at once, and a zombie would still count as running.
    backend.reset();
    EXPECT_FALSE(running(pid));
}

TEST_F(RemoteBackendTest, AHostThatCannotOpenItsTokenAnswersWhyAndIsGone) {
    auto backend = start("refuse");
    EXPECT_FALSE(backend);
    // Status and code are the ones the fake host set when it refused, passed on through its reply.
    EXPECT_EQ(m_started.status, TokenStatus::Removed);
    EXPECT_EQ(m_started.code, 0x0A000023u);

    // A program that is no host at all: the library counts as not loadable.
    TokenHostOptions options;
    options.program = "/nonexistent/sealgate-token-host";
    TokenResult result;
    // The log line is written to this process's standard error, so it is captured around the one
    // call that should cause it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        RemoteTokenBackend::Start(kTokenPkcs11, LibraryFile::OpenPath(m_library), options, result));
    const std::string log = testing::internal::GetCapturedStderr();
    // The reason has to be made up on this side, since no host ever answered: status 127 is what a
    // child customarily ends with when its program cannot be run, and the code is the one for
    // kTokenPkcs11.
    EXPECT_EQ(result.status, TokenStatus::Failed);
    EXPECT_EQ(result.code, kCkrGeneralError);
    EXPECT_NE(log.find("ended with status 127 during Open"), std::string::npos) << log;
}

// Each way a library can take its host down, in each family: the call gets
// the family's failure code, one log line names the library, the call and
// how the host ended, and the next call runs on a new host that has to be
// logged in again.
TEST_F(RemoteBackendTest, ADeadOrStuckHostIsReplacedAndTheCallFails) {
    // logged is the part of the log line that tells the cases apart. The 300 ms in the "hang" text
    // is the deadline given to start below, so the two must change together. The "stdout" text
    // leaves open how that host ended.
    struct Case {
        const char* action;
        const char* logged;
    } cases[] = {{"crash", "was ended by signal 11 (Segmentation fault) during Sign"},
                 {"abort", "was ended by signal 6 (Aborted) during Sign"},
                 {"exit", "ended with status 3 during Sign"},
                 {"hang", "Sign took longer than 300 ms; its host (pid"},
                 {"stdout", "during Sign; the next call starts a new one"}};
    // Two families and five faults make ten runs, each with a host of its own.
    for (int type : {kTokenSkf, kTokenPkcs11}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.action) + " type " + std::to_string(type));
            auto backend = start("", type, 300);
            ASSERT_TRUE(backend);
            SecretText pin;
            pin.assign("1234", 4);
            int32_t tries;
            ASSERT_TRUE(backend->Login(pin, tries).ok());
            const pid_t first = backend->HostPid();

            // The fault is set after the login, so the host is known to be working and logged in
            // when Sign brings it down.
            instruct(std::string("fault Sign ") + c.action + "\n");
            TokenSignRequest request;
            request.message = "m";
            TokenSignature sig;
            testing::internal::CaptureStderr();
            TokenResult result = backend->Sign(request, sig);
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result.status, TokenStatus::Failed);
            EXPECT_EQ(result.code, type == kTokenSkf ? kSarFail : kCkrGeneralError);
            EXPECT_NE(log.find("token library " + m_library + ": "), std::string::npos) << log;
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            // Counts how often the prefix occurs; moving at one past each match keeps the search
            // from finding the same one again.
            size_t lines = 0;
            for (size_t at = 0; (at = log.find("sealgate-service: ", at)) != std::string::npos;
                 ++at)
                ++lines;
            EXPECT_EQ(lines, 1u) << log;
            // When the failed call returns, the old host must already be gone and waited for, the
            // stuck one included; no new one exists until the next call.
            EXPECT_FALSE(running(first));
            EXPECT_EQ(backend->HostPid(), -1);

            // The new host reads the same file, so the fault must be cleared or the next Sign
            // would fail in the same way.
            instruct("");
            // The login lived in the dead process. NotLoggedIn therefore shows that a fresh host
            // answered and that the PIN was not presented again behind the caller's back.
            EXPECT_EQ(backend->Sign(request, sig).status, TokenStatus::NotLoggedIn);
            EXPECT_NE(backend->HostPid(), first);
            ASSERT_TRUE(backend->Login(pin, tries).ok());
            ASSERT_TRUE(backend->Sign(request, sig).ok());
            // The request left digest, maker and signingKey at their defaults, which print as 4, 0
            // and 1.
            EXPECT_EQ(sig.signature, "m|4|0|1");
        }
    }
}

// A host that dies while opening the token again answers the failure too.
TEST_F(RemoteBackendTest, AHostThatDiesWhileStartingAgainAnswersTheFailure) {
    auto backend = start("");
    ASSERT_TRUE(backend);
    // The running host has opened already, so the first Sign meets just the Sign fault. The second
    // Sign needs a new host, and that one aborts in Open before it gets to the call.
    instruct("fault Sign abort\nfault Open abort\n");
    TokenSignature sig;
    testing::internal::CaptureStderr();
    EXPECT_EQ(backend->Sign({}, sig).code, kSarFail);
    EXPECT_EQ(backend->Sign({}, sig).code, kSarFail);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("during Sign"), std::string::npos) << log;
    EXPECT_NE(log.find("signal 6 (Aborted) during Open"), std::string::npos) << log;
    // A failed start is not final: once the fault is cleared, the next call starts a host that
    // works.
    instruct("");
    std::vector<std::string> names;
    EXPECT_TRUE(backend->DeviceNames(names).ok());
}

// A host whose service goes away ends too, also in the middle of a call
// that never returns: no host is left behind a service that was killed.
TEST_F(RemoteBackendTest, AHostEndsWithItsServiceEvenInAStuckCall) {
    // Carries the host's process id from the forked service to the test.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    // The child plays the service and the parent watches. The host is then the parent's
    // grandchild, which it cannot wait for, so its end is followed through /proc.
    const pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        auto backend = start("fault Sign hang\n");
        pid_t host = backend ? backend->HostPid() : -1;
        // Sign does not return, so it runs on a thread of its own while this one reports the id.
        // The reference to backend stays good because this thread pauses below and does not leave
        // the block. The default deadline of 60 seconds is far off, so it is not what ends the
        // host.
        std::thread([&] {
            TokenSignature sig;
            backend->Sign({}, sig);
        }).detach();
        // Most likely the call is under way when this process is killed;
        // either way the host has to end.
        usleep(300000);
        // If no host started, -1 is sent and the parent's check for a positive id fails. _exit
        // leaves without running the test program's exit handlers in the child.
        if (write(channel[1], &host, sizeof host) != sizeof host) _exit(1);
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, read reports the end of the pipe if the
    // child dies early, where it would otherwise wait forever.
    close(channel[1]);
    pid_t host = -1;
    ASSERT_EQ(read(channel[0], &host, sizeof host), static_cast<ssize_t>(sizeof host));
    ASSERT_GT(host, 0);
    // SIGKILL cannot be handled, so the service gets no chance to stop its host; the host has to
    // notice by itself.
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    auto ended = [&] {
        const std::string status =
            testsupport::readFile("/proc/" + std::to_string(host) + "/status");
        return status.empty() || status.find("State:\tZ") != std::string::npos;
    };
    // Looks every 10 ms, at most 1000 times, so a host gets about ten seconds to end and the test
    // goes on as soon as it has.
    for (int i = 0; i < 1000 && !ended(); ++i) usleep(10000);
    EXPECT_TRUE(ended());
}

// Calls from many threads run one at a time, each getting its own answer.
TEST_F(RemoteBackendTest, CallsFromManyThreadsEachGetTheirOwnReply) {
    auto backend = start("");
    ASSERT_TRUE(backend);
    std::vector<std::thread> threads;
    // One counter for each thread, so they count without a lock; the counters are read after all
    // threads have been joined.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Every one of the 200 texts is different: thread 2 at step 17 sends "2:17" and
                // must get "71:2". A reply handed to the wrong thread would not match.
                const std::string plain = std::to_string(t) + ":" + std::to_string(i);
                std::string cipher;
                if (!backend->Encrypt({}, plain, cipher).ok() ||
                    cipher != std::string(plain.rbegin(), plain.rend()))
                    ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(HostMessage, LengthsPastTheLimitAndBrokenRequestsAreRefused) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const unsigned char tooLong[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
    ASSERT_EQ(write(sv[0], tooLong, 4), 4);
    std::string payload;
    // No body follows the length, so the refusal has to come from the four bytes alone, before
    // anything is read or set aside for the message.
    EXPECT_EQ(ReceiveHostMessage(sv[1], payload, 1000), TransferStatus::TooLarge);
    // A message cut short by the other end closing.
    const unsigned char head[4] = {0, 0, 0, 9};
    // The length promises nine bytes and three arrive before the end closes; the part that came
    // must not pass for a whole message.
    ASSERT_EQ(write(sv[0], head, 4), 4);
    ASSERT_EQ(write(sv[0], "abc", 3), 3);
    close(sv[0]);
    EXPECT_EQ(ReceiveHostMessage(sv[1], payload, 1000), TransferStatus::Closed);
    close(sv[1]);

    // Requests a host cannot read: nothing runs, no reply.
    struct Case {
        const char* name;
        // Explicit lengths keep the zero bytes in these requests. In "cut short" a length of 5 is
        // followed by two bytes; its literal is split because "\x05ab" would be read as one long
        // hex escape.
        std::string request;
    } cases[] = {{"empty", ""},
                 {"unknown call", std::string(1, '\x7f')},
                 {"call 0", std::string(1, '\0')},
                 {"cut short", std::string("\x0c\x00\x00\x00\x05"
                                           "ab",
                                           7)},
                 {"bytes left over", std::string("\x01\x00", 2)},
                 {"a list count past the end", std::string("\x07\xff\xff\xff\xff", 5)}};
    // Fails the test as soon as a token call reaches it, so each broken request must be refused
    // while it is read. Type and the two code getters stay silent, since asking for them runs
    // nothing on a token.
    class Untouched : public TokenBackend {
    public:
        int Type() const override { return kTokenSkf; }
// Expands to two statements, so it has to stand inside the braces of a function body.
#define FAIL_CALL              \
    ADD_FAILURE() << "called"; \
    return TokenResult::Ok()
        TokenResult Open() override { FAIL_CALL; }
        TokenResult Reconnect() override { FAIL_CALL; }
        TokenResult Reset() override { FAIL_CALL; }
        void Close() override { ADD_FAILURE(); }
        TokenResult ListCertificates(std::vector<TokenCertificate>&) override { FAIL_CALL; }
        TokenResult ReadCertificate(const TokenObjectRef&, bool, std::string&) override {
            FAIL_CALL;
        }
        TokenResult DeviceNames(std::vector<std::string>&) override { FAIL_CALL; }
        TokenResult Login(const SecretText&, int32_t&) override { FAIL_CALL; }
        TokenResult LoginOnPinPad() override { FAIL_CALL; }
        TokenResult PresentEmptyPin() override { FAIL_CALL; }
        TokenResult LoginState(TokenLoginState&) override { FAIL_CALL; }
        uint32_t PinIncorrectCode() const override { return 0; }
        uint32_t NotLoggedInCode() const override { return 0; }
        TokenResult Sign(const TokenSignRequest&, TokenSignature&) override { FAIL_CALL; }
        TokenResult SignPrepared(const TokenObjectRef&, const std::string&,
                                 TokenSignature&) override {
            FAIL_CALL;
        }
        TokenResult Encrypt(const TokenObjectRef&, const std::string&, std::string&) override {
            FAIL_CALL;
        }
        TokenResult Decrypt(const TokenObjectRef&, const std::string&, std::string&) override {
            FAIL_CALL;
        }
        TokenResult GenerateRequest(const csr_t&, std::string&) override { FAIL_CALL; }
        TokenResult Import(const TokenImport&) override { FAIL_CALL; }
#undef FAIL_CALL
    } backend;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-empty, so that the check below shows the old reply was cleared and could not
        // be sent by mistake.
        std::string reply = "stale";
        EXPECT_FALSE(AnswerTokenCall(backend, c.request, reply));
        EXPECT_TRUE(reply.empty());
    }
}

}  // namespace
