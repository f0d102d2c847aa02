/*
 * Sets up the listening socket and the TLS context of a service process, and turns an interpreted
 * request into its reply. startservice tries ports through InitServer until one can be bound, then
 * enters the event loop with StartServer; AdoptListener takes a ready socket instead. Both ways
 * build the TLS context once and set the port before the loop starts. Run is called on the loop
 * and on worker threads, so it reads only the options and the port and leaves the connections
 * alone.
 */
#include "front/CHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "codec/OpensslHelper.h"
#include "codec/OsslPtr.h"
#include "codec/Trace.h"
#include "front/CommandWorkers.h"
#include "front/HttpReplies.h"
#include "protocol/SealgateEntry.h"

using namespace front;

namespace {
// TLS 1.2 with forward secrecy and authenticated encryption only (ECDHE with
// AES-GCM or ChaCha20-Poly1305); TLS 1.3 keeps the library's own suites.
const char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr int kBacklog = 10;

// Socket set-up with InitServer's result codes: the descriptor in `fd`.
int bindLoopback(int family, int port, int backlog, int& fd) {
    int one = 1;
    // Any family other than 0 means IPv6. SOCK_CLOEXEC keeps the listener out of programs this
    // process may start; one that inherited it would hold the port open.
    fd = socket(family == 0 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -2;
    // Lets a restarted service bind its port while old connections still linger in TIME_WAIT. A
    // failure is only traced, since the bind may succeed all the same.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        sg_trace("SO_REUSEADDR not set");
    int rc;
    // Loopback only: the service is for pages opened on this desktop.
    if (family == 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        // Must be set before bind. It keeps this socket to IPv6, so that the IPv4 process can use
        // the same port number.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        // On failure the descriptor is closed and set to -1, so the caller has nothing to release
        // and can try another port.
        close(fd);
        fd = -1;
        return -3;
    }
    if (listen(fd, backlog) != 0) {
        close(fd);
        fd = -1;
        return -4;
    }
    return 0;
}

// Asks the kernel for the port, because an adopted socket was bound elsewhere. The port is stored
// in network byte order: the bytes 1F 90 mean 8080. Gives 0 when the address cannot be read or is
// not an IP address.
int boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    return 0;
}

// What a person sees when they open the service's address in the browser.
std::string statusPage(int port, int family) {
    const std::string process = family == 0 ? "IPv4 (127.0.0.1)" : "IPv6 (::1)";
    // The head carries no Content-Length: the body ends when the connection is closed after the
    // reply. The style sheet is inline because the content policy lets the page load nothing else.
    return std::string(
               "HTTP/1.1 200 OK\r\n"
               "Content-Type: text/html; charset=utf-8\r\n"
               "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
               "X-Content-Type-Options: nosniff\r\n"
               "Cache-Control: no-store\r\n"
               "\r\n"
               "<!DOCTYPE html>\n"
               "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>sealgate</title>\n"
               "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;color:#222}"
               "th{text-align:left;padding-right:1.5em;font-weight:normal;color:#666}"
               "h1{font-size:1.4em}</style></head>\n"
               "<body><h1>sealgate signing service</h1>\n"
               "<p>Service running: this address is used by web pages to reach your security "
               "tokens.</p>\n"
               "<table><tr><th>Version</th><td>") +
           kSealgateVersion + "</td></tr><tr><th>Port</th><td>" + std::to_string(port) +
           "</td></tr><tr><th>Process</th><td>" + process +
           "</td></tr></table>\n"
           "<p>There is nothing to do on this page; you may close it.</p></body></html>\n";
}
}  // namespace

// Folds the separate failure codes into -1; on success the caller owns the descriptor.
int BindLoopback(int family, int port, int backlog) {
    int fd = -1;
    return bindLoopback(family, port, backlog, fd) == 0 ? fd : -1;
}

CHttpsServer::CHttpsServer(ListenerOptions options) : m_options(std::move(options)) {}

CHttpsServer::~CHttpsServer() {
    m_workers.reset();  // the commands still running need the listener
    while (!m_connections.empty()) Close(m_connections.begin()->first);
    // Closed after the connections, because Close still removes their descriptors from it.
    if (m_epoll >= 0) close(m_epoll);
    FreeListener();
}

void CHttpsServer::FreeListener() {
    if (server >= 0) close(server);
    // Marks the socket as gone, so that a second call does not close a descriptor number that has
    // since been given to something else.
    server = -1;
}

// Goes on after a failed step and reports the first cause. A certificate that cannot be read also
// makes the key check fail, and the tests of error.empty() keep that later failure from hiding it.
bool CHttpsServer::PrepareTls(std::string& error) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ssl_ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ssl_ctx) {
        error = "the TLS library cannot make a server context";
        return false;
    }
    error.clear();
    // On a server this means that no certificate is requested from the client.
    SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ssl_ctx.get(), TLS1_2_VERSION);
    // The event loop writes a reply in as many pieces as the socket takes.
    SSL_CTX_set_mode(ssl_ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    std::string der = OpensslHelper::Base64Decode(m_options.certificateBase64);
    if (SSL_CTX_use_certificate_ASN1(ssl_ctx.get(), static_cast<int>(der.size()),
                                     reinterpret_cast<const unsigned char*>(der.data())) != 1)
        error = "the TLS certificate (tls.certificate) cannot be read";

    // The BIO reads the PEM text in place without copying it, so the options must stay unchanged
    // while it is in use.
    OsslPtr<BIO> bio(BIO_new_mem_buf(m_options.privateKeyPem.data(),
                                     static_cast<int>(m_options.privateKeyPem.size())));
    ERR_clear_error();
    // With no callback given, the last argument is taken as the zero-terminated pass phrase. A
    // null pointer there would make OpenSSL ask for one on the terminal.
    OsslPtr<EVP_PKEY> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                      const_cast<char*>(m_options.passphrase.c_str()))
            : nullptr);
    if (!key) {
        // An intact encrypted PKCS#8 structure that does not decrypt means a
        // wrong pass phrase. (The decryption's own error is no sure sign: one
        // wrong pass phrase in a few hundred passes the padding check and then
        // fails in the key's DER.)
        OsslPtr<BIO> again(BIO_new_mem_buf(m_options.privateKeyPem.data(),
                                           static_cast<int>(m_options.privateKeyPem.size())));
        // Reads only the outer encrypted structure, which needs no pass phrase. It takes a new BIO
        // because the first one has already been read from.
        OsslPtr<X509_SIG> encrypted(
            again ? PEM_read_bio_PKCS8(again.get(), nullptr, nullptr, nullptr) : nullptr);
        if (error.empty())
            error = encrypted ? "the TLS private key cannot be decrypted with tls.passphrase"
                              : "the TLS private key (tls.private_key) cannot be read";
    } else if (SSL_CTX_use_PrivateKey(ssl_ctx.get(), key.get()) != 1 ||
               SSL_CTX_check_private_key(ssl_ctx.get()) != 1) {
        if (error.empty())
            error = "the TLS private key (tls.private_key) does not belong to tls.certificate";
    }
    // SSL_get_error also looks at the thread's error queue, so an error left here could make a
    // later handshake seem to have failed.
    ERR_clear_error();

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    unsigned int seed[100];
    for (unsigned& v : seed) v = static_cast<unsigned>(std::rand());
    RAND_seed(seed, sizeof seed);

    // Fails only when no suite in the list can be used; single names the library does not know are
    // skipped.
    if (SSL_CTX_set_cipher_list(ssl_ctx.get(), kCipherList) != 1 && error.empty())
        error = "the TLS library offers none of the cipher suites";
    ERR_clear_error();
    return error.empty();
}

void CHttpsServer::PrepareTlsOnce() {
    // InitServer may run once for each port tried; a context that exists is kept, even when its
    // certificate or key did not load.
    if (ssl_ctx) return;
    // A certificate or key that does not load leaves the listener up; the
    // handshakes fail instead.
    std::string error;
    if (!PrepareTls(error)) sg_trace("%s", error.c_str());
}

int CHttpsServer::InitServer(int /*maxlisten: the backlog is always 10*/, int nPort) {
    // The old socket goes first, so the same port can be bound again. If the set-up then fails,
    // there is no listener and server stays -1.
    FreeListener();
    PrepareTlsOnce();
    int rc = bindLoopback(m_options.family, nPort, kBacklog, server);
    if (rc != 0) return rc;
    m_port = nPort;
    sg_trace("listening on %s port %d", m_options.family == 0 ? "127.0.0.1" : "::1", nPort);
    return 0;
}

// Takes ownership of `fd` only on success; after -2 or -4 the caller still has to close it. Both
// checks come before FreeListener, so a refused descriptor leaves the current listener in place.
int CHttpsServer::AdoptListener(int fd) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return -2;
    // getsockopt overwrites the length with the size it stored, so it is set again before the next
    // call.
    len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return -4;
    PrepareTlsOnce();
    FreeListener();
    server = fd;
    m_port = boundPort(fd);
    sockaddr_storage a{};
    socklen_t len2 = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len2);
    sg_trace("listening on %s port %d", a.ss_family == AF_INET6 ? "::1" : "127.0.0.1", m_port);
    return 0;
}

// Fills in the connection id, origin and note first, so that every kind of page can be logged and
// delivered the same way. Refusals and the status page do not reach SealgateEntry.
Answer CHttpsServer::Run(uint64_t connection, PageRequest& page) {
    Answer answer;
    answer.connection = connection;
    answer.context.origin = page.origin;
    answer.context.process = m_options.family;
    answer.note = page.note;
    std::string reply;
    switch (page.kind) {
        case PageRequest::Kind::Refusal: answer.reply = kRefusal; break;
        case PageRequest::Kind::StatusPage:
            answer.reply = statusPage(m_port, m_options.family);
            break;
        case PageRequest::Kind::Get:
            // The GET reply is a script that calls the page's function: callback "app.cb" and
            // reply R give "app.cb(R)". A POST gets R itself after its head.
            SealgateEntry(m_options.pages, page.command, reply, &answer.context);
            answer.reply = kGetHead + page.callback + "(" + reply + ")";
            break;
        case PageRequest::Kind::Post:
            SealgateEntry(m_options.pages, page.command, reply, &answer.context);
            answer.reply = kPostHead + reply;
            break;
    }
    // Wiped only now, because the command and the callback are needed up to here. The answer has
    // its own copies of origin and note.
    page.Wipe();
    return answer;
}

// With firstPort 5000 and portCount 3, tries 5000, 5001 and 5002 and stays on the first that
// works. A portCount of 0 tries none and only writes the trace line.
void startservice(const ListenerOptions& options, int firstPort, int portCount) {
    auto listener = std::make_unique<CHttpsServer>(options);
    for (int i = 0; i < portCount; ++i) {
        if (listener->InitServer(3, firstPort + i) == 0) {
            // Blocks while the loop runs. If the loop cannot be set up this returns, and no
            // further port is tried.
            listener->StartServer();
            return;
        }
    }
    sg_trace("no port of %d to %d could be set up", firstPort, firstPort + portCount - 1);
}
