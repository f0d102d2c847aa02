/*
 * Verifies a bare signature with a certificate's key and, for one that does not verify, works out
 * a reason to log. SignatureMatches gives the verdict. LikelyCause parses the certificate again
 * and, on the RSA path, tries other digests to tell a different digest from a different key. The
 * two share no state.
 */
#include "provider/SignatureCheck.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "cms/CX509.h"
#include "cms/SignedData.h"
#include "cms/sm2_p7.h"

bool SignatureMatches(const std::string& certDer, const std::string& raw, const std::string& msg,
                      bool sm2, int nid) {
    Openssl::COpensslCertificate cert;
    // An empty signature or message counts as no match, and so does a certificate whose key kind
    // differs from sm2.
    if (!cert.FromDER(certDer) || cert.isSM2() != sm2 || raw.empty() || msg.empty()) return false;
    if (!sm2) return cert.HashVerify(nid, raw, msg);
    // The copies give SM2Verify writable buffers while the caller's strings stay unchanged.
    std::string s = raw, m = msg;
    return SM2Verify(cert.get(), reinterpret_cast<unsigned char*>(&s[0]),
                     static_cast<int>(s.size()), reinterpret_cast<unsigned char*>(&m[0]),
                     static_cast<int>(m.size())) == 1;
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
    // Settled before the loop, because the digests tried there only make sense for a key that is
    // not SM2.
    if (cert.isSM2())
        return "the certificate is an SM2 certificate (the signature came from another container)";
    struct Digest {
        int nid;
        const char* name;
    };
    const Digest digests[] = {{64, "SHA-1"}, {672, "SHA-256"}, {4, "MD5"}, {257, "MD4"}};
    for (const Digest& d : digests) {
        // The named digest is the one that already failed: with namedNid 672, the loop tries 64, 4
        // and 257, in that order.
        if (d.nid == namedNid) continue;
        if (cert.HashVerify(d.nid, raw, msg))
            return std::string("the token hashed the data with ") + d.name +
                   ", the signed data names " + OBJ_nid2sn(namedNid);
    }
    return "the token's signature does not verify with this certificate's key (signed with another "
           "key?)";
}
