// Feeds arbitrary bytes to the SM2 decoders: the DER signature reader (and,
// when it parses, verification and re-encoding) and decryption of a raw
// C1 || C3 || C2 cipher text with a fixed key. The first input byte picks
// the decoder. Seeds: fuzz/corpus/sm2_decoders.
// The decoders take EC_KEY, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "sm/sm2.h"
#include "sm/sm2_key.h"
#include "sm/sm3.h"

namespace {

// The key of the GB/T 32918 part 5 examples.
EC_KEY* fixed_key() {
    static EC_KEY* key = [] {
        BIGNUM *x = nullptr, *y = nullptr, *d = nullptr;
        BN_hex2bn(&x, "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
        BN_hex2bn(&y, "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
        BN_hex2bn(&d, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
        EC_KEY* k = EC_KEY_from_BN(x, y, d);
        BN_free(x);
        BN_free(y);
        BN_free(d);
        return k;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EC_KEY* key = fixed_key();
    if (key == nullptr) abort();
    if (size == 0) return 0;
    const uint8_t which = data[0];
    ++data;
    --size;
    if (which & 1) {
        const unsigned char* p = data;
        EC_SM2_SIG* sig = d2i_EC_SM2_SIG(nullptr, &p, long(size));
        if (sig != nullptr) {
            EC_SM2_verify(key, nullptr, data, size, sig, sm::EVP_sm3());
            unsigned char* der = nullptr;
            const int len = i2d_EC_SM2_SIG(sig, &der);
            if (len <= 0) abort();
            OPENSSL_free(der);
            EC_SM2_SIG_free(sig);
        }
    } else {
        std::vector<unsigned char> pt(size + 1);
        const int need = EC_SM2_decrypt(key, data, size, nullptr, sm::EVP_sm3());
        const int len = EC_SM2_decrypt(key, data, size, pt.data(), sm::EVP_sm3());
        // A cipher text that decrypts gives exactly the announced length.
        if (len != 0 && len != need) abort();
    }
    return 0;
}
