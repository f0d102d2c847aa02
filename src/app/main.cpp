// sealgate-service: the IPv4 and the IPv6 listener of the signing service.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/Settings.h"
#include "front/CHttpRequestAuthenticaor.h"
#include "front/CHttpServer.h"
#include "protocol/Access.h"
#include "provider/TokenLogin.h"
#include "provider/TrustedLibrary.h"
#include "protocol/SealgateEntry.h"
#include "skf/CSKFProvider.h"

namespace {
void usage(FILE* to) {
    std::fprintf(to,
                 "Usage: sealgate-service [--config PATH]\n"
                 "\n"
                 "Serves the signing commands of web pages over HTTPS on 127.0.0.1 and ::1,\n"
                 "on the first free port of listen.first_port and the ports after it.\n"
                 "Runs in the foreground as two processes (IPv4 and IPv6).\n"
                 "\n"
                 "  --config PATH  settings file (else $SEALGATE_CONFIG, else\n"
                 "                 /etc/sealgate/sealgate.json); create one with\n"
                 "                 'sealgate-setup init'\n"
                 "  --help         show this text\n"
                 "  --version      show the version\n");
}
}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("sealgate-service %s\n", kSealgateVersion);
            return 0;
        } else if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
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
    CHttpRequestAuthenticaor::SetRequestSecrets(settings.requestKey, settings.requestMask);
    CSKFProvider::SetMakerPin(settings.makerPin);
    SetTrustedTokenLibraries(settings.tokenLibraries);
    SetAccessPolicy(settings.accessAsk, settings.accessOrigins, settings.path);
    SetPinProgram(settings.pinProgram);
    TokenLogin::SetPresentEmpty(settings.pinPresentEmpty);

    ListenerOptions options;
    options.certificateBase64 = settings.tlsCertificate;
    options.privateKeyPem = settings.tlsPrivateKey;
    options.passphrase = settings.tlsPassphrase;
    options.pauseMs = settings.pauseMs;
    options.requestTimeoutMs = settings.requestTimeoutMs;

    // Writing to a connection the browser already closed must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    std::fflush(nullptr);
    pid_t pid = fork();
    ipflag = pid == 0 ? 1 : 0;  // the child serves IPv6; a failed fork leaves IPv4 only

    startservice(options, settings.firstPort, settings.portCount);
    return 0;
}
