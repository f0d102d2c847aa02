#pragma once
// Signed data around a bare token signature: PKCS #7 SignedData for RSA and
// the SM2 signed data of GM/T 0010, built and verified. All results are
// definite-length DER; nothing here throws.
#include <string>

#include "cms/sm2_p7.h"

// PKCS #7 signed data holding raw_sign as the signature of certificate
// (DER) over raw_text, with the digest of object number hash_nid (3 md2,
// 4 md5, 64 sha1, 668 sha256WithRSAEncryption, 672 sha256) and
// rsaEncryption. An empty raw_text gives a detached signature: its content
// info is of type data without content. Empty when the certificate does not
// parse or the structure cannot be built.
std::string MakePKCS7Signed(const std::string& raw_text, const std::string& certificate,
                            const std::string& raw_sign, int hash_nid);

// SM2 signed data with SM3 and SM2 whatever hash_nid says; raw_sign is the
// 64-byte r || s. An empty raw_text gives a detached signature (the inner
// content info carries only its type). Empty when the certificate does not
// parse.
std::string MakeSM2P7Signed(const std::string& raw_text, const std::string& certificate,
                            const std::string& raw_sign, int hash_nid);

// 1 when the first signer of the PKCS #7 signed data p7sig verifies with the
// first certificate it carries, over the carried data or, when detached, over
// msg. Only a version-1 signer counts, with the digests of
// Openssl::CEVP_PKEY::HashVerify; a digest named by a signature algorithm
// identifier (sha256WithRSAEncryption) counts as that digest. A signer with
// signed attributes verifies when its contentType attribute names the
// content's type, its messageDigest attribute is the digest of the data and
// the signature covers the attributes. 0 for anything else.
int PKCS7Verify(const std::string& p7sig, const std::string& msg);
// The same against `digest`, the digest of the data made elsewhere with the
// digest of object number `digestNid` (64 SHA-1, 672 SHA-256, 673 SHA-384,
// 674 SHA-512), which must be the signer's; attached signed data is checked
// over its own content.
int PKCS7VerifyDigest(const std::string& p7sig, int digestNid, const std::string& digest);

// 1 when at least one signer of SM2 signed (or signed-and-enveloped) data
// verifies with its certificate, found among the carried ones by issuer and
// serial number. The message is msg, or the carried content when msg is null
// or starts with a zero byte and content is carried.
int SM2P7Verify(SM2_P7* sm2p7, char* msg, int msglen);
// 1 when a signer of SM2 signed data with signed attributes verifies against
// `digest`, the SM3 digest of the message (its messageDigest attribute); a
// signer without attributes cannot be checked by digest. 0 otherwise.
int SM2P7VerifyDigest(SM2_P7* sm2p7, const std::string& digest);
