// Feeds arbitrary bytes to the SM2 message decoder (d2i_SM2_P7). What parses
// is re-encoded (which must decode again to the same bytes), asked for its
// signer infos and detached state, and verified without an outside message,
// which walks the certificate look-up and the SM2 check.
// Seeds: fuzz/corpus/sm2_p7.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "cms/SignedData.h"
#include "cms/sm2_p7.h"
#include "sm/sm_oid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        initsm2internalnid();
        return true;
    }();
    (void)ready;

    const unsigned char* p = data;
    cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, long(size)));
    if (!p7) return 0;

    unsigned char* der = nullptr;
    const int len = i2d_SM2_P7(p7.get(), &der);
    if (len > 0) {
        const unsigned char* q = der;
        cms::Sm2P7Ptr again(d2i_SM2_P7(nullptr, &q, len));
        if (!again) abort();
        unsigned char* der2 = nullptr;
        const int len2 = i2d_SM2_P7(again.get(), &der2);
        if (len2 != len || memcmp(der, der2, size_t(len)) != 0) abort();
        OPENSSL_free(der2);
    }
    OPENSSL_free(der);

    SM2_P7_get_signer_info(p7.get());
    SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr);
    SM2P7Verify(p7.get(), nullptr, 0);
    char msg[] = "abc";
    SM2P7Verify(p7.get(), msg, 3);
    return 0;
}
