#include "provider/SignatureCheck.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "cms/CX509.h"
#include "cms/SignedData.h"
#include "cms/sm2_p7.h"

bool SignedDataVerifies(const std::string& signedData, bool sm2, bool detached,
                        const std::string& msg) {
    if (!sm2) return PKCS7Verify(signedData, msg) == 1;
    const auto* p = reinterpret_cast<const unsigned char*>(signedData.data());
    cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, static_cast<long>(signedData.size())));
    if (!p7) return false;
    std::string m = msg;
    if (!detached) return SM2P7Verify(p7.get(), nullptr, 0) == 1;
    return SM2P7Verify(p7.get(), m.empty() ? nullptr : &m[0], static_cast<int>(m.size())) == 1;
}

std::string LikelyCause(const std::string& certDer, const std::string& raw, const std::string& msg,
                        bool sm2, int namedNid) {
    Openssl::COpensslCertificate cert;
    if (!cert.FromDER(certDer)) return "the certificate packed with it cannot be read";
    if (sm2) {
        if (!cert.isSM2())
            return "the certificate is not an SM2 certificate (the signature came from another "
                   "container)";
        return "the token's signature does not verify with this certificate's key and SM3 over the "
               "signer ID "
               "\"1234567812345678\" (another key, or the token hashed without the signer ID)";
    }
    if (cert.isSM2())
        return "the certificate is an SM2 certificate (the signature came from another container)";
    struct Digest {
        int nid;
        const char* name;
    };
    const Digest digests[] = {{64, "SHA-1"}, {672, "SHA-256"}, {4, "MD5"}, {257, "MD4"}};
    for (const Digest& d : digests) {
        if (d.nid == namedNid) continue;
        if (cert.HashVerify(d.nid, raw, msg))
            return std::string("the token hashed the data with ") + d.name +
                   ", the signed data names " + OBJ_nid2sn(namedNid);
    }
    return "the token's signature does not verify with this certificate's key (signed with another "
           "key?)";
}
