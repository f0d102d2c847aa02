#pragma once
// Detached signed data over a digest that someone else computed (a page
// that hashed a large document itself), with the signed attributes that
// CAdES-BES and PAdES signatures carry: contentType (data), messageDigest,
// signingTime and, for RSA keys, signingCertificateV2 (RFC 5035). RSA keys
// give PKCS #7 signed data; SM2 keys the SM2 signed data of GM/T 0010 with
// SM3 and the SM2 object identifiers.
//
// Two steps around the token: Prepare gives the bytes the key must sign,
// Finish wraps the token's signature.
#include <ctime>
#include <string>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "cms/sm2_p7.h"
#include "codec/OsslPtr.h"

class DigestSignedData {
public:
    // `certDer` is the signer's certificate; `digestNid` the digest the
    // message was hashed with (NID_sha1, NID_sha256, NID_sha384, NID_sha512
    // for RSA keys; SM_OID_SM3 for SM2 keys) and `digest` that hash;
    // `when` the signing time. False when the certificate does not parse,
    // the digest does not fit the key or its length, or the attributes
    // cannot be made.
    bool Prepare(const std::string& certDer, int digestNid, const std::string& digest, time_t when);

    // The DER of the signed attributes as a SET OF: what the key signs
    // (RSA: PKCS #1 v1.5 with the digest over these bytes; SM2: r || s over
    // SM3(Z || these bytes) with the signer ID).
    const std::string& ToBeSigned() const { return m_tbs; }
    // RSA: the DER DigestInfo of ToBeSigned() with the message's digest,
    // which a token's PKCS #1 v1.5 call signs as it is; empty for SM2 or
    // before Prepare succeeded.
    std::string ToBeSignedDigestInfo() const;
    bool IsSm2() const { return m_sm2; }

    // The DER DigestInfo (PKCS #1) of `digest` made with the digest of
    // object number `digestNid` (NID_sha1, NID_sha256, NID_sha384,
    // NID_sha512); empty for another digest or a length that does not fit.
    static std::string DigestInfo(int digestNid, const std::string& digest);

    // The detached signed data around the token's `signature`, once; empty
    // when it cannot be built or Prepare did not succeed.
    std::string Finish(const std::string& signature);

private:
    bool prepareRsa(int digestNid, const std::string& digest, time_t when);
    bool prepareSm2(const std::string& digest, time_t when);

    OsslPtr<X509> m_cert;
    bool m_sm2 = false;
    int m_digestNid = 0;
    OsslPtr<PKCS7_SIGNER_INFO> m_rsaSigner;
    cms::Sm2SignerInfoPtr m_sm2Signer;
    std::string m_tbs;
};
