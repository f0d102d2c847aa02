#pragma once
// The source of the public key and the signature of a certificate request.
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace tarvex {
namespace crypto {

// Frees an EVP_PKEY handed out by a delegate.
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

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
}  // namespace tarvex
