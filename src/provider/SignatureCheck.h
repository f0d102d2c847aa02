#pragma once
// The check made before signed data leaves the service: the signature it
// holds must verify with the certificate packed with it.
#include <string>

// True when `signedData` verifies with the certificate it carries, with the
// digest its signer names. sm2: SM2 signed data (SM3 with Z of the default
// signer ID), else PKCS #7. Detached data is checked over `msg`.
bool SignedDataVerifies(const std::string& signedData, bool sm2, bool detached,
                        const std::string& msg);

// Plain words on why a bare signature `raw` over `msg` does not verify with
// `certDer` under the digest `namedNid` (an OpenSSL object number), for the
// log: another digest that does verify, or a key that is not the
// certificate's.
std::string LikelyCause(const std::string& certDer, const std::string& raw, const std::string& msg,
                        bool sm2, int namedNid);
