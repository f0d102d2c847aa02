// Setting up the listener: the TLS identity and what PrepareTls says when a
// part of it cannot be used, and the loopback sockets BindLoopback makes and
// AdoptListener takes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "codec/OpensslHelper.h"
#include "codec/OsslPtr.h"
#include "front/CHttpServer.h"

namespace {
struct Identity {
    std::string certificateBase64, privateKeyPem;
};

// A fresh P-256 key, its self-signed certificate, and the key as encrypted PKCS#8.
Identity makeIdentity(const std::string& passphrase) {
    OsslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    OsslPtr<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());

    Identity id;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    id.certificateBase64 = OpensslHelper::Base64Encode(
        std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                  static_cast<int>(passphrase.size()), nullptr, nullptr);
    char* text = nullptr;
    long n = BIO_get_mem_data(bio.get(), &text);
    id.privateKeyPem.assign(text, static_cast<size_t>(n));
    return id;
}
}  // namespace

TEST(ListenerSetup, PrepareTlsNamesWhatFailed) {
    const Identity good = makeIdentity("pass1234"), other = makeIdentity("pass1234");
    struct Case {
        std::string certificate, key, passphrase, error;
    };
    const Case cases[] = {
        {good.certificateBase64, good.privateKeyPem, "pass1234", ""},
        {good.certificateBase64, good.privateKeyPem, "wrong",
         "the TLS private key cannot be decrypted with tls.passphrase"},
        {good.certificateBase64, "not a key", "pass1234",
         "the TLS private key (tls.private_key) cannot be read"},
        {good.certificateBase64,
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "pass1234", "the TLS private key (tls.private_key) cannot be read"},
        {good.certificateBase64, other.privateKeyPem, "pass1234",
         "the TLS private key (tls.private_key) does not belong to tls.certificate"},
        {"AAAA", good.privateKeyPem, "pass1234",
         "the TLS certificate (tls.certificate) cannot be read"},
    };
    for (const auto& c : cases) {
        ListenerOptions options;
        options.certificateBase64 = c.certificate;
        options.privateKeyPem = c.key;
        options.passphrase = c.passphrase;
        CHttpsServer server(options);
        std::string error = "stale";
        EXPECT_EQ(server.PrepareTls(error), c.error.empty()) << c.error;
        EXPECT_EQ(error, c.error);
    }
    // Every wrong pass phrase is named as such, also the few whose decryption
    // passes the padding check and fails later in the key's DER.
    for (int i = 0; i < 600; ++i) {
        ListenerOptions options;
        options.certificateBase64 = good.certificateBase64;
        options.privateKeyPem = good.privateKeyPem;
        options.passphrase = "wrong-" + std::to_string(i);
        CHttpsServer server(options);
        std::string error;
        EXPECT_FALSE(server.PrepareTls(error));
        ASSERT_EQ(error, "the TLS private key cannot be decrypted with tls.passphrase")
            << options.passphrase;
    }
}

TEST(ListenerSetup, LoopbackSocketsAndAdoption) {
    for (int family : {0, 1}) {
        int fd = BindLoopback(family, 0, 10);  // port 0: the system picks one
        ASSERT_GE(fd, 0) << family;
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        if (family == 0) {
            EXPECT_EQ(reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        } else {
            EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr));
        }
        // The same port again on the same family is taken.
        int port = ntohs(family == 0 ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                     : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
        EXPECT_EQ(BindLoopback(family, port, 10), -1);

        CHttpsServer server(ListenerOptions{});
        EXPECT_EQ(server.AdoptListener(fd), 0);  // the server owns it from now on
    }
    CHttpsServer server(ListenerOptions{});
    EXPECT_EQ(server.AdoptListener(-1), -2);
    int notListening = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(server.AdoptListener(notListening), -4);
    close(notListening);
}
