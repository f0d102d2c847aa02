// A token host whose "library" is a text file of instructions, so that the
// protocol, the deadline and the replacement of a dead host can be checked
// call by call. Each call reads the file again; a line "fault CALL ACTION"
// makes CALL crash (SIGSEGV), abort, exit (status 3), hang, or write to
// standard output and close descriptors it does not own; a line "refuse"
// makes opening fail. Answers are made from the inputs, so that a test sees
// every field arrive.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "token/TokenBackend.h"
#include "token/TokenHostMain.h"

namespace {

// pread takes its own offset and leaves the file position alone, so each call starts at the first
// byte and sees what a test has written to the file since the last one.
std::string instructions(int fd) {
    std::string text;
    char buf[512];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
    return text;
}

// Closes the highest descriptor above 2: with 0, 1, 2, 4 and 7 open, 7 goes. Standard input,
// output and error are left alone, and nothing happens when no higher one is open.
void closeHighest() {
    int highest = -1;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        // The directory stream's own descriptor is listed too; it is skipped because closedir
        // releases it before the close below.
        if (e->d_name[0] != '.' && fd != dirfd(dir) && fd > highest) highest = fd;
    }
    closedir(dir);
    if (highest > 2) close(highest);
}

class FakeBackend : public TokenBackend {
public:
    FakeBackend(int type, int fd) : m_type(type), m_fd(fd) {}

    int Type() const override { return m_type; }
    TokenResult Open() override { return enter("Open"); }
    TokenResult Reconnect() override { return enter("Reconnect"); }
    TokenResult Reset() override { return enter("Reset"); }
    void Close() override {}
    TokenResult ListCertificates(std::vector<TokenCertificate>& out) override {
        // The result can be dropped here and in the calls below: enter returns Ok whenever it
        // returns, and a fault shows by ending, blocking or disturbing the process instead.
        enter("ListCertificates");
        out = {{{"c1", "", "", ""}, "der-1"}, {{"", "der-2", "", "label 2"}, "der-2"}};
        // The explicit length 4 keeps the zero byte and the x after it; without it the id would
        // end at "id".
        out[1].ref.id = std::string("id\0x", 4);
        return TokenResult::Ok();
    }
    TokenResult ReadCertificate(const TokenObjectRef& object, bool signing,
                                std::string& der) override {
        enter("ReadCertificate");
        // An object with neither container nor der is not found, and der is left as the caller had
        // it; id and label do not count.
        if (object.container.empty() && object.der.empty())
            return TokenResult::Of(TokenStatus::NotFound, 0x0A00001C);
        // The suffix shows which way the flag arrived: container "c1", no der and signing false
        // give "c1/enc".
        der = object.container + object.der + (signing ? "/sign" : "/enc");
        return TokenResult::Ok();
    }
    TokenResult DeviceNames(std::vector<std::string>& out) override {
        enter("DeviceNames");
        out = {"dev0", "", "dev 2"};
        return TokenResult::Ok();
    }
    TokenResult Login(const SecretText& pin, int32_t& triesLeft) override {
        enter("Login");
        // A right PIN leaves triesLeft untouched; a wrong one sets it to 2 and does not undo an
        // earlier login.
        if (std::string(pin.c_str(), pin.size()) == "1234") {
            m_loggedIn = true;
            return TokenResult::Ok();
        }
        triesLeft = 2;
        return TokenResult::Of(TokenStatus::PinIncorrect, PinIncorrectCode());
    }
    TokenResult LoginOnPinPad() override {
        enter("LoginOnPinPad");
        return TokenResult::Of(TokenStatus::NotSupported, 0);
    }
    TokenResult PresentEmptyPin() override { return enter("PresentEmptyPin"); }
    TokenResult LoginState(TokenLoginState& out) override {
        enter("LoginState");
        out.loggedIn = m_loggedIn;
        out.pinPad = true;
        out.triesLeft = -1;
        return TokenResult::Ok();
    }
    uint32_t PinIncorrectCode() const override { return 0x0A000024; }
    uint32_t NotLoggedInCode() const override { return 0x0A00002D; }
    TokenResult Sign(const TokenSignRequest& r, TokenSignature& out) override {
        enter("Sign");
        // Of the calls here that use a key, this is the one that asks for a login; SignPrepared,
        // Encrypt and Decrypt answer without it.
        if (!m_loggedIn) return TokenResult::Of(TokenStatus::NotLoggedIn, NotLoggedInCode());
        std::ostringstream sig;
        // The inputs become the signature: message "m", digest 4, maker 0 and signingKey true give
        // "m|4|0|1".
        sig << r.message << '|' << r.digest << '|' << static_cast<int>(r.maker) << '|'
            << r.signingKey;
        out.signature = sig.str();
        out.certificate = r.object.der;
        out.container = r.object.container;
        out.plain = false;
        return TokenResult::Ok();
    }
    TokenResult SignPrepared(const TokenObjectRef& object, const std::string& input,
                             TokenSignature& out) override {
        enter("SignPrepared");
        out.signature = "prepared:" + input;
        out.certificate = object.der;
        return TokenResult::Ok();
    }
    TokenResult Encrypt(const TokenObjectRef&, const std::string& plain,
                        std::string& cipher) override {
        enter("Encrypt");
        // Reversing makes the answer depend on every byte: "abc" becomes "cba".
        cipher.assign(plain.rbegin(), plain.rend());
        return TokenResult::Ok();
    }
    TokenResult Decrypt(const TokenObjectRef&, const std::string& cipher, std::string&) override {
        enter("Decrypt");
        // Fails on purpose with the input's length as the code, so "12345" answers 5.
        return TokenResult::Of(TokenStatus::Failed, static_cast<uint32_t>(cipher.size()));
    }
    TokenResult GenerateRequest(const csr_t& r, std::string& der) override {
        enter("GenerateRequest");
        std::ostringstream out;
        out << r.keyLabel << '|' << r.bExportable << '|' << r.keySize << '|' << r.keySerial << '|'
            << r.notAfter << '|' << r.CN << '|' << r.O << '|' << r.OU << '|' << r.C << '|' << r.E
            << '|' << r.ST << '|' << r.L << '|' << r.hash;
        der = out.str();
        return TokenResult::Ok();
    }
    TokenResult Import(const TokenImport& in) override {
        enter("Import");
        // Passes for a non-empty certificate with withKeyPair set and two key fields of equal
        // length, such as "w" and "k".
        return in.certificate.empty() || !in.withKeyPair ||
                       in.wrappedKey.size() != in.encryptedKeyPair.size()
                   ? TokenResult::Of(TokenStatus::BadInput, 0)
                   : TokenResult::Ok();
    }

private:
    // Goes through the whole file and acts on each fault line that names this call, in file order.
    // Other lines and unknown actions are skipped.
    TokenResult enter(const std::string& call) {
        std::istringstream lines(instructions(m_fd));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word, name, action;
            words >> word >> name >> action;
            if (word != "fault" || name != call) continue;
            if (action == "crash") {
                // The default action is restored first, so that a handler set elsewhere in the
                // process does not change how it ends.
                std::signal(SIGSEGV, SIG_DFL);
                std::raise(SIGSEGV);
            } else if (action == "abort") {
                std::abort();
            } else if (action == "exit") {
                std::exit(3);
            } else if (action == "hang") {
                // pause returns after a handled signal, so it is called again without end.
                for (;;) pause();
            } else if (action == "stdout") {
                // The process survives this one: it writes a stray line, loses descriptor 1 and
                // its highest other descriptor, and then carries on with the call.
                const ssize_t n = write(1, "fake host\n", 10);
                (void)n;
                close(1);
                closeHighest();
            }
        }
        return TokenResult::Ok();
    }

    int m_type;
    int m_fd;
    // Kept in this process's memory, so a host started in place of a dead one begins logged out.
    bool m_loggedIn = false;
};

}  // namespace

std::unique_ptr<TokenBackend> OpenTokenBackend(int type, LibraryFile file, TokenResult& result) {
    // The descriptor stays open for the life of the host, as a loaded library's does.
    const int fd = file.Fd();
    // The word counts anywhere in the text. Refusing comes before the backend is made, so the
    // caller gets null and the reason in result.
    if (instructions(fd).find("refuse") != std::string::npos) {
        result = TokenResult::Of(TokenStatus::Removed, 0x0A000023);
        return nullptr;
    }
    // The backend keeps just the descriptor's number; this static object takes over its ownership,
    // so the number stays valid after the function returns.
    static LibraryFile kept;
    kept = std::move(file);
    auto backend = std::make_unique<FakeBackend>(type, fd);
    // A fault set for Open strikes here, while the host is still starting.
    result = backend->Open();
    return backend;
}

int main(int argc, char** argv) { return RunTokenHost(argc, argv); }
