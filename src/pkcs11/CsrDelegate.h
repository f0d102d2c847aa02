#pragma once
// The source of the public key and the signature of a certificate request.
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "codec/OsslPtr.h"

namespace sealgate {
namespace crypto {

using EvpPkeyPtr = OsslPtr<EVP_PKEY>;

// CsrDelegate supplies what a request builder cannot make itself: the public
// key that goes into the request, and the signature over the encoded request
// info. The token's key pair implements it; tests may use a software key.
class CsrDelegate {
public:
    virtual ~CsrDelegate() = default;

    // GetEvpKey returns a new object holding the public key of the pair, or
    // null when it cannot be read.
    virtual EvpPkeyPtr GetEvpKey() = 0;

    // Sign returns the signature bytes over |data|, empty on failure.
    virtual std::string Sign(const std::string& data) = 0;

    // SignSha256 is Sign with SHA-256 (sha256WithRSAEncryption); empty when
    // the delegate cannot sign so.
    virtual std::string SignSha256(const std::string& data) {
        (void)data;
        return std::string();
    }
};

}  // namespace crypto
}  // namespace sealgate
