#include "front/CHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "codec/OpensslHelper.h"
#include "codec/Trace.h"
#include "protocol/RequestContext.h"
#include "protocol/SealgateEntry.h"

int ipflag = 0;
std::string CHttpServer::m_strSealgateNotify;

namespace {
const char kGetHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: 1\r\n\r\n";
const char kPostHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const char kRefusal[] = "HTTP/1.1 400 Bad Request\r\n\r\nError";

const char kCipherList[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:SRP-DSS-AES-256-CBC-SHA:"
    "SRP-RSA-AES-256-CBC-SHA:DHE-DSS-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA256:DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:"
    "DHE-RSA-CAMELLIA256-SHA:DHE-DSS-CAMELLIA256-SHA:ECDH-RSA-AES256-GCM-SHA384:"
    "ECDH-ECDSA-AES256-GCM-SHA384:ECDH-RSA-AES256-SHA384:ECDH-ECDSA-AES256-SHA384:"
    "ECDH-RSA-AES256-SHA:ECDH-ECDSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:"
    "CAMELLIA256-SHA:PSK-AES256-CBC-SHA:ECDHE-RSA-DES-CBC3-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "SRP-DSS-3DES-EDE-CBC-SHA:SRP-RSA-3DES-EDE-CBC-SHA:EDH-RSA-DES-CBC3-SHA:EDH-DSS-DES-CBC3-SHA:"
    "ECDH-RSA-DES-CBC3-SHA:ECDH-ECDSA-DES-CBC3-SHA:DES-CBC3-SHA:PSK-3DES-EDE-CBC-SHA:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:SRP-DSS-AES-128-CBC-SHA:"
    "SRP-RSA-AES-128-CBC-SHA:DHE-DSS-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES128-SHA256:DHE-DSS-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:"
    "DHE-RSA-SEED-SHA:DHE-DSS-SEED-SHA:DHE-RSA-CAMELLIA128-SHA:DHE-DSS-CAMELLIA128-SHA:"
    "ECDH-RSA-AES128-GCM-SHA256:ECDH-ECDSA-AES128-GCM-SHA256:ECDH-RSA-AES128-SHA256:"
    "ECDH-ECDSA-AES128-SHA256:ECDH-RSA-AES128-SHA:ECDH-ECDSA-AES128-SHA:AES128-GCM-SHA256:"
    "AES128-SHA256:AES128-SHA:SEED-SHA:CAMELLIA128-SHA:PSK-AES128-CBC-SHA:ECDHE-RSA-RC4-SHA:"
    "ECDHE-ECDSA-RC4-SHA:ECDH-RSA-RC4-SHA:ECDH-ECDSA-RC4-SHA:RC4-SHA:RC4-MD5:PSK-RC4-SHA:"
    "EDH-RSA-DES-CBC-SHA:EDH-DSS-DES-CBC-SHA:DES-CBC-SHA:EXP-EDH-RSA-DES-CBC-SHA:"
    "EXP-EDH-DSS-DES-CBC-SHA:EXP-DES-CBC-SHA:EXP-RC2-CBC-MD5:EXP-RC4-MD5";

constexpr int kBacklog = 10;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the socket is ready for what the TLS library asked for, or
// the deadline passes (false).
bool waitFor(int fd, int sslError, Clock::time_point deadline) {
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    for (;;) {
        int left = msLeft(deadline);
        if (left == 0) return false;
        int r = poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool setBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// The Content-Length value as the request parser will read it: the rest of
// the last header line that holds "Content-Length: ". False when none.
bool contentLengthText(const char* data, size_t headerEnd, std::string& out) {
    bool found = false;
    std::string head(data, headerEnd + 2);
    for (size_t pos = 0;;) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos || eol == pos) break;
        std::string line = head.substr(pos, eol - pos);
        size_t cl = line.find("Content-Length: ");
        if (cl != std::string::npos) {
            out = line.substr(cl + 16);
            found = true;
        }
        pos = eol + 2;
    }
    return found;
}
}  // namespace

CHttpServer::~CHttpServer() { std::free(m_recvData); }

int CHttpServer::SealgateNotify(const std::string& reply) {
    m_strSealgateNotify = reply;
    return 0;
}

CHttpsServer::CHttpsServer(ListenerOptions options) : m_options(std::move(options)) {}

CHttpsServer::~CHttpsServer() {
    CloseConnection();
    FreeListener();
}

void CHttpsServer::FreeListener() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
    if (server >= 0) close(server);
    server = -1;
}

int CHttpsServer::InitServer(int /*maxlisten: the backlog is always 10*/, int nPort) {
    FreeListener();
    // calloc: zero-filled, and pages no request has touched stay unmapped.
    if (!m_recvData) {
        m_recvData = static_cast<char*>(std::calloc(kRecvSize, 1));
        if (!m_recvData) return 1;
    } else {
        std::memset(m_recvData, 0, kRecvSize);
    }

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (ssl_ctx) {
        SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(ssl_ctx, const_cast<char*>(m_options.passphrase.c_str()));

        // A certificate or key that does not load leaves the listener up;
        // the handshakes fail instead.
        std::string der = OpensslHelper::Base64Decode(m_options.certificateBase64);
        if (SSL_CTX_use_certificate_ASN1(ssl_ctx, static_cast<int>(der.size()),
                                         reinterpret_cast<const unsigned char*>(der.data())) != 1)
            sg_trace("server certificate not loaded");
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(m_options.privateKeyPem.data(), static_cast<int>(m_options.privateKeyPem.size())),
            BIO_free);
        EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                                      const_cast<char*>(m_options.passphrase.c_str()))
                            : nullptr;
        if (!key || SSL_CTX_use_PrivateKey(ssl_ctx, key) != 1 || SSL_CTX_check_private_key(ssl_ctx) != 1)
            sg_trace("server private key not loaded");
        EVP_PKEY_free(key);
        ERR_clear_error();

        std::srand(static_cast<unsigned>(std::time(nullptr)));
        unsigned int seed[100];
        for (unsigned& v : seed) v = static_cast<unsigned>(std::rand());
        RAND_seed(seed, sizeof seed);

        SSL_CTX_set_cipher_list(ssl_ctx, kCipherList);
    }

    // Loopback only: the service is for pages opened on this desktop.
    int one = 1;
    if (ipflag == 0) {
        server = socket(AF_INET, SOCK_STREAM, 0);
        if (server < 0) return -2;
        if (setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            sg_trace("SO_REUSEADDR not set");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(nPort));
        if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(server);
            server = -1;
            return -3;
        }
    } else {
        server = socket(AF_INET6, SOCK_STREAM, 0);
        if (server < 0) return -2;
        if (setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            sg_trace("SO_REUSEADDR not set");
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(nPort));
        setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(server);
            server = -1;
            return -3;
        }
    }
    if (listen(server, kBacklog) != 0) return -4;
    sg_trace("listening on %s port %d", ipflag == 0 ? "127.0.0.1" : "::1", nPort);
    return 0;
}

void CHttpsServer::StartServer() {
    for (;;) {
        int client = accept(server, nullptr, nullptr);
        if (client >= 0) ServeConnection(client);
        if (m_options.pauseMs > 0) usleep(static_cast<useconds_t>(m_options.pauseMs) * 1000);
    }
}

void CHttpsServer::ServeConnection(int client) {
    sClient = client;
    int one = 1;
    // Without it the reply waits for the peer's delayed acknowledgement.
    setsockopt(sClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_strSealgateNotify.clear();

    size_t n = 0;
    std::string reply;
    ssl = ssl_ctx ? SSL_new(ssl_ctx) : nullptr;
    if (ssl && SSL_set_fd(ssl, sClient) == 1) {
        switch (ReadRequest(n)) {
            case ReadOutcome::Complete: reply = Respond(n); break;
            case ReadOutcome::Refuse: reply = kRefusal; break;
            case ReadOutcome::Drop: break;
        }
    }
    if (!reply.empty() && setBlocking(sClient, true)) {
        // A peer that stops reading cannot hold the loop for longer than this.
        timeval tv{m_options.requestTimeoutMs / 1000, (m_options.requestTimeoutMs % 1000) * 1000};
        setsockopt(sClient, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    // Only the bytes a request used can be non-zero.
    std::memset(m_recvData, 0, n);
    CloseConnection();
}

CHttpsServer::ReadOutcome CHttpsServer::ReadRequest(size_t& n) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_options.requestTimeoutMs);
    if (!setBlocking(sClient, false)) return ReadOutcome::Drop;

    for (;;) {
        int r = SSL_accept(ssl);
        if (r == 1) break;
        int err = SSL_get_error(ssl, r);
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !waitFor(sClient, err, deadline))
            return ReadOutcome::Drop;
    }

    const size_t limit = kRecvSize - 1;  // the buffer always ends with a zero byte
    for (;;) {
        if (n >= limit) return ReadOutcome::Drop;
        int r = SSL_read(ssl, m_recvData + n, static_cast<int>(limit - n));
        if (r <= 0) {
            int err = SSL_get_error(ssl, r);
            if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !waitFor(sClient, err, deadline))
                return ReadOutcome::Drop;
            continue;
        }
        n += static_cast<size_t>(r);

        const void* end = memmem(m_recvData, n, "\r\n\r\n", 4);
        if (!end) continue;
        size_t headerEnd = static_cast<size_t>(static_cast<const char*>(end) - m_recvData);
        size_t bodyStart = headerEnd + 4;
        if (std::strncmp(m_recvData, "POST ", 5) != 0) return ReadOutcome::Complete;

        std::string lengthText;
        if (!contentLengthText(m_recvData, headerEnd, lengthText)) return ReadOutcome::Complete;
        // A length that is not plain decimal, or that cannot fit, is refused
        // now rather than waited for.
        if (lengthText.empty() || lengthText.size() > 7 ||
            lengthText.find_first_not_of("0123456789") != std::string::npos)
            return ReadOutcome::Refuse;
        size_t want = std::strtoul(lengthText.c_str(), nullptr, 10);
        if (want > limit - bodyStart) return ReadOutcome::Refuse;
        if (n - bodyStart >= want) return ReadOutcome::Complete;
    }
}

std::string CHttpsServer::Respond(size_t n) {
    m_RequestHandler.Attach(m_recvData, n);
    std::string callback = m_RequestHandler.QueryRequestPara("jsoncallback");
    std::string command = m_RequestHandler.QueryRequestPara("str");
    std::string method = m_RequestHandler.GetRequestMethod();
    RequestContext context;
    context.origin = m_RequestHandler.GetOrigin();
    context.process = ipflag;

    std::string reply;
    if (method == "GET") {
        if (!IsCallbackName(callback)) {
            reply = kRefusal;
        } else {
            SealgateEntry(command, &CHttpServer::SealgateNotify, &m_RequestHandler, &context);
            reply = kGetHead + callback + "(" + m_strSealgateNotify + ")";
        }
    } else if (method == "POST") {
        std::string body = m_RequestHandler.GetPostContent();
        if (body.empty()) {
            reply = kRefusal;
        } else {
            SealgateEntry(body, &CHttpServer::SealgateNotify, &m_RequestHandler, &context);
            reply = kPostHead + m_strSealgateNotify;
        }
    } else {
        reply = kRefusal;
    }
    m_RequestHandler.Dettach();
    return reply;
}

void CHttpsServer::CloseConnection() {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (sClient >= 0) close(sClient);
    sClient = -1;
    ERR_clear_error();
}

void startservice(const ListenerOptions& options, int firstPort, int portCount) {
    auto listener = std::make_unique<CHttpsServer>(options);
    for (int i = 0; i < portCount; ++i) {
        if (listener->InitServer(3, firstPort + i) == 0) {
            listener->StartServer();
            return;
        }
    }
    sg_trace("no port of %d to %d could be set up", firstPort, firstPort + portCount - 1);
}
