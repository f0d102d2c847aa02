#pragma once
// The check made before signed data leaves the service: the signature it
// holds must verify with the certificate packed with it.
#include <string>

// True when the token's bare signature `raw` over `msg`, the one packed into
// the signed data, verifies with the key of `certDer`, the certificate
// packed beside it: sm2, an SM2 signature (r || s) with SM3 and Z of the
// default signer ID; else RSA PKCS #1 v1.5 over the digest `nid` (an OpenSSL
// object number) that the signed data names.
bool SignatureMatches(const std::string& certDer, const std::string& raw, const std::string& msg,
                      bool sm2, int nid);

// Plain words on why a bare signature `raw` over `msg` does not verify with
// `certDer` under the digest `namedNid` (an OpenSSL object number), for the
// log: another digest that does verify, or a key that is not the
// certificate's.
std::string LikelyCause(const std::string& certDer, const std::string& raw, const std::string& msg,
                        bool sm2, int namedNid);
