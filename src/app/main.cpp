// sealgate-service: the IPv4 and the IPv6 listener of the signing service.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/ServiceProcess.h"
#include "app/Settings.h"
#include "app/SettingsOwner.h"
#include "front/CHttpServer.h"
#include "protocol/Access.h"
#include "protocol/PageSettings.h"
#include "protocol/SealgateEntry.h"
#include "provider/TokenSettings.h"

namespace {
// The caller picks the stream: stdout when help was asked for (status 0), stderr after a bad
// argument (status 2). The exit statuses in the text must stay in step with what main returns.
void usage(FILE* to) {
    std::fprintf(to,
                 "Usage: sealgate-service [--config PATH]\n"
                 "\n"
                 "Serves the signing commands of web pages over HTTPS on 127.0.0.1 and ::1,\n"
                 "on the first port of listen.first_port and the ports after it that is\n"
                 "free on both. Runs in the foreground as two processes: this one serves\n"
                 "IPv4 and keeps a second one serving IPv6 (restarted if it ends).\n"
                 "SIGTERM or SIGINT stops both.\n"
                 "\n"
                 "  --config PATH  settings file (else $SEALGATE_CONFIG, else\n"
                 "                 $XDG_CONFIG_HOME/sealgate/sealgate.json, or\n"
                 "                 /etc/sealgate/sealgate.json for root); create one\n"
                 "                 with 'sealgate-setup init'\n"
                 "  --help         show this text\n"
                 "  --version      show the version\n"
                 "\n"
                 "Exit status: 0 stopped by SIGTERM or SIGINT; 1 another service already\n"
                 "uses these settings, or no port is free; 2 the settings or the TLS\n"
                 "identity in them cannot be used, or another user can change them.\n");
}
}  // namespace

// Both processes run this same code: each closes its memory to others, reads the arguments and
// settings, and prepares TLS. They part only at the end, where the inherited listener decides
// between RunIPv6Process and RunService.
int main(int argc, char** argv) {
    // PINs and keys pass through this process: no core file, and no other
    // process of this user may read its memory (ptrace, /proc/PID/mem).
    const struct rlimit noCore = {0, 0};
    // Both the soft and the hard limit are zero, so an unprivileged process cannot raise it again
    // later.
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Stays -1 unless TakeInheritedListener fills it in; only the IPv6 branch at the end uses it.
    int inheritedFd = -1;
    const bool ipv6Process = TakeInheritedListener(inheritedFd);
    std::string configPath;
    // Arguments are handled in order and the first one that ends the run wins: "--bad --help"
    // exits with 2, "--help --bad" with 0. A repeated --config overrides the earlier one.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("sealgate-service %s\n", kSealgateVersion);
            // The test on i + 1 keeps argv[++i] inside the array; a last "--config" without a
            // value falls through to the unknown argument branch.
            return 0;
        } else if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            // "--config=" is 9 characters long, so "--config=/a.json" gives "/a.json". With
            // nothing after the sign the path is empty, the same as without the option.
            configPath = arg.substr(9);
        } else {
            std::fprintf(stderr, "sealgate-service: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    Settings settings;
    std::string error;
    if (!LoadSettings(FindSettingsPath(configPath), settings, error)) {
        std::fprintf(stderr, "sealgate-service: %s\n", error.c_str());
        return 2;
    }
    // An empty text means no problem. This comes before the settings are put to use, since they
    // name the libraries to load and the PIN program to run.
    const std::string unsafe = SettingsOwnershipProblem(settings.path);
    if (!unsafe.empty()) {
        std::fprintf(stderr, "sealgate-service: %s\n", unsafe.c_str());
        return 2;
    }
    // Both processes load the settings, so only the IPv4 one prints the warnings; otherwise each
    // would show up twice.
    if (!ipv6Process)
        for (const auto& warning : settings.warnings)
            std::fprintf(stderr, "sealgate-service: warning: %s\n", warning.c_str());
    // What each layer takes from the settings, made once and handed down.
    auto tokens = std::make_shared<TokenSettings>();
    tokens->libraries.listed = settings.tokenLibraries;
    tokens->libraries.folders = settings.tokenFolders;
    tokens->presentEmptyPin = settings.pinPresentEmpty;
    // The dialog gets the same empty-PIN choice as presentEmptyPin above; change the two together.
    tokens->askPin = Access::PinDialog(settings.pinProgram, settings.pinPresentEmpty);
    tokens->host.callTimeoutMs = settings.tokenCallTimeoutMs;
    tokens->host.makerPin = settings.makerPin;
    auto pages = std::make_shared<PageSettings>();
    pages->ask = settings.accessAsk;
    pages->origins = settings.accessOrigins;
    pages->allowedFile = Access::AllowedFileBeside(settings.path);
    pages->pinProgram = settings.pinProgram;
    pages->maxSessions = settings.maxSessions;
    // The move leaves `tokens` null, so every token setting must be filled in above this line. The
    // same goes for `pages` below.
    pages->tokens = std::move(tokens);

    ListenerOptions options;
    // The family is the one option that differs between the two processes; the rest comes from the
    // same settings.
    options.family = ipv6Process ? 1 : 0;
    options.certificateBase64 = settings.tlsCertificate;
    options.privateKeyPem = settings.tlsPrivateKey;
    options.passphrase = settings.tlsPassphrase;
    options.pauseMs = settings.pauseMs;
    options.requestTimeoutMs = settings.requestTimeoutMs;
    options.maxConnections = settings.maxConnections;
    options.sameUserOnly = settings.sameUserOnly;
    options.secrets = RequestSecrets{settings.requestKey, settings.requestMask};
    options.pages = std::move(pages);

    // Writing to a connection the browser already closed must not end us.
    std::signal(SIGPIPE, SIG_IGN);

    CHttpsServer listener(options);
    // Done before either process starts to serve, so an unusable certificate or key ends with
    // status 2 and the settings path in the message.
    if (!listener.PrepareTls(error)) {
        std::fprintf(stderr, "sealgate-service: %s: %s\n", settings.path.c_str(), error.c_str());
        return 2;
    }
    if (ipv6Process) return RunIPv6Process(listener, inheritedFd);
    return RunService(listener, settings.path, settings.firstPort, settings.portCount);
}
