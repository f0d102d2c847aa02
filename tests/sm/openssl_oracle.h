#pragma once
// OpenSSL 3's own SM2 (provider keys, EVP interfaces) as the oracle our SM2
// code is checked against, plus the conversions between our raw forms and
// the ASN.1 forms OpenSSL uses.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "codec/OsslPtr.h"
#include "sm/sm2_key.h"

namespace oracle {

using Bytes = std::string;
using Bn = OsslPtr<BIGNUM>;

Bn hex_bn(const char* hex);
Bytes unhex(const char* hex);

// A fresh OpenSSL SM2 key pair.
sm::PkeyPtr generate();
// An OpenSSL SM2 key from a private key (public key derived) or from a
// public point alone.
sm::PkeyPtr from_private(const BIGNUM* d);
sm::PkeyPtr from_public(const Bytes& point65);
// 0x04 || x || y and the private value of an OpenSSL key.
Bytes public_point(EVP_PKEY* key);
Bn private_value(EVP_PKEY* key);
// Our SM2 EC_KEY holding the same key (private part when present).
sm::EcKeyPtr ours(EVP_PKEY* key);

// SM2 with SM3 over msg with identity id; DER signatures.
Bytes sign(EVP_PKEY* key, const Bytes& msg, const char* id = "1234567812345678");
bool verify(EVP_PKEY* key, const Bytes& der, const Bytes& msg, const char* id = "1234567812345678");
// SM2 encryption with SM3; cipher texts in OpenSSL's ASN.1 form.
Bytes encrypt(EVP_PKEY* key, const Bytes& msg);
bool decrypt(EVP_PKEY* key, const Bytes& asn1, Bytes* out);

// SEQUENCE { x INTEGER, y INTEGER, C3 OCTET STRING, C2 OCTET STRING } from
// and to the raw C1 || C3 || C2 form (SM3: 32-byte C3). Empty on failure.
Bytes raw_to_asn1(const Bytes& raw);
Bytes asn1_to_raw(const Bytes& asn1);
// DER signature from and to r || s.
Bytes der_to_raw(const Bytes& der);
Bytes raw_to_der(const Bytes& raw);

// OpenSSL's SM3 (the library's global EVP_sm3, not ours).
Bytes sm3(const Bytes& data);

}  // namespace oracle
