#pragma once
// Keys, certificates and signatures made by OpenSSL 3 itself, a scratch
// folder, and the openssl command line: the independent side of the cms
// tests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "TempDir.h"
#include "codec/OsslPtr.h"

namespace cmstest {

using Bytes = std::string;

using Pkey = OsslPtr<EVP_PKEY>;
using Cert = OsslPtr<X509>;

struct Identity {
    Pkey key;
    Cert cert;
    Bytes der;  // the certificate
};

// A 2048-bit RSA key with a self-signed certificate: serial 0x00C0FFEE01,
// subject CN=cn, O=Sealgate Test, OU=Unit One, OU=Unit Two, basicConstraints
// CA:FALSE (an empty SEQUENCE, 30 00, inside the certificate).
Identity rsa_identity(const char* cn, long serial = 0xC0FFEE01);
// An OpenSSL SM2 key whose certificate (SM2 public key) is issued by the RSA
// identity `issuer`.
Identity sm2_identity(const Identity& issuer, const char* cn, long serial);

// RSA PKCS #1 v1.5 over msg with md, computed by OpenSSL.
Bytes rsa_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg);
// OpenSSL's SM2 with SM3 and identity "1234567812345678", as raw r || s.
Bytes sm2_sign_raw(EVP_PKEY* key, const Bytes& msg);

Bytes hex(const Bytes& bytes);

using testsupport::TempDir;

// Runs the openssl command line with args (a shell fragment); returns its
// exit status and, in out, what it printed on both streams.
int openssl(const std::string& args, std::string* out = nullptr);

}  // namespace cmstest
