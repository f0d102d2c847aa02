#pragma once
// RemoteTokenBackend: a TokenBackend whose library runs in a token host, a
// child process of its own (sealgate-token-host), so that a library that
// crashes, aborts, exits, hangs or scribbles on descriptors ends only that
// process. Each call is one request and one reply over a socket pair.
//
// A host that dies during a call, or runs past the call deadline, is killed
// and reaped; the call answers the family's failure code (SAR_FAIL on SKF,
// CKR_GENERAL_ERROR on PKCS#11), one log line names the library, the call and
// how the host ended, and the next call starts a new host, which opens the
// token again (objects are named by value, so they are found again; a login
// is not carried over).
//
// Safe to call from any thread: calls on one back end run one at a time.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "codec/LibraryFile.h"
#include "token/TokenBackend.h"
#include "token/TokenHostProtocol.h"

struct TokenHostOptions {
    // The host program; empty: TokenHostProgram().
    std::string program;
    // How long one call may take before the host is killed (tokens.call_timeout_ms).
    int callTimeoutMs = 60000;
    // The token maker's PIN (skf.maker_pin) that SKF key generation presents;
    // it travels only with a key generation request.
    std::string makerPin;
};

// The installed or built host: $SEALGATE_TOKEN_HOST when set, else
// sealgate-token-host next to this program, else ../lib/sealgate/ from it.
std::string TokenHostProgram();

class RemoteTokenBackend : public TokenBackend {
public:
    // Starts a host for `file` (checked by the caller) as `type` and waits for
    // it to open its token. Null with `result` saying why when the library
    // cannot be loaded, opens no token, or the host does not start.
    static std::unique_ptr<RemoteTokenBackend> Start(int type, LibraryFile file,
                                                     const TokenHostOptions& options,
                                                     TokenResult& result);
    ~RemoteTokenBackend() override;

    int Type() const override { return m_type; }
    TokenResult Open() override;
    TokenResult Reconnect() override;
    TokenResult Reset() override;
    void Close() override;
    TokenResult ListCertificates(std::vector<TokenCertificate>& out) override;
    TokenResult ReadCertificate(const TokenObjectRef& object, bool signing,
                                std::string& der) override;
    TokenResult DeviceNames(std::vector<std::string>& out) override;
    TokenResult Login(const SecretText& pin, int32_t& triesLeft) override;
    TokenResult LoginOnPinPad() override;
    TokenResult PresentEmptyPin() override;
    TokenResult LoginState(TokenLoginState& out) override;
    uint32_t PinIncorrectCode() const override { return m_hello.pinIncorrectCode; }
    uint32_t NotLoggedInCode() const override { return m_hello.notLoggedInCode; }
    TokenResult Sign(const TokenSignRequest& request, TokenSignature& out) override;
    TokenResult SignPrepared(const TokenObjectRef& object, const std::string& input,
                             TokenSignature& out) override;
    TokenResult Encrypt(const TokenObjectRef& object, const std::string& plain,
                        std::string& cipher) override;
    TokenResult Decrypt(const TokenObjectRef& object, const std::string& cipher,
                        std::string& plain) override;
    TokenResult GenerateRequest(const csr_t& request, std::string& der) override;
    TokenResult Import(const TokenImport& in) override;
    // Kept here and sent with each key generation request (SKF only).
    void UseMakerPin(const std::string& pin) override;

    // The running host's process id, or -1 (for tests and status).
    pid_t HostPid() const;

private:
    RemoteTokenBackend(int type, LibraryFile file, const TokenHostOptions& options);

    // Starts a host and reads its hello; false with `result` set on failure.
    bool startHost(TokenResult& result);
    // Ends the host: closes the socket, waits a moment, then kills it.
    void stopHost();
    // Kills and reaps a host that failed a call, and logs how it ended.
    void replaceHost(TokenCall call, const char* why);
    // One call: sends the request and reads the reply into `reply`. The
    // failure result of the family when the host cannot answer.
    TokenResult call(TokenCall call, MessageWriter& request, std::string& reply);
    template <class ReadOutputs>
    TokenResult exchange(TokenCall which, MessageWriter& request, ReadOutputs&& outputs);
    TokenResult failure() const;

    const int m_type;
    LibraryFile m_file;
    TokenHostOptions m_options;
    TokenHostHello m_hello;
    mutable std::mutex m_mutex;
    pid_t m_pid = -1;
    int m_socket = -1;
};
