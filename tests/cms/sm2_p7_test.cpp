// The SM2 message structures: templates, builders and the SM2 signature
// checks, against signatures made by OpenSSL 3's own SM2.
#include <gtest/gtest.h>

#include <openssl/asn1t.h>
#include <openssl/objects.h>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <algorithm>
#include <functional>

#include "CmsFixture.h"
#include "cms/sm2_p7.h"
#include "sm/sm_oid.h"

using namespace cmstest;
using cms::Sm2P7Ptr;
using cms::Sm2SignerInfoPtr;

namespace {

// i2d allocates the buffer because der starts as null, so it is freed here once copied. A failed
// encoding gives empty Bytes, which then fails the caller's comparison.
Bytes encode(SM2_P7* p7) {
    unsigned char* der = nullptr;
    const int len = i2d_SM2_P7(p7, &der);
    Bytes out = len > 0 ? Bytes(reinterpret_cast<char*>(der), size_t(len)) : Bytes();
    OPENSSL_free(der);
    return out;
}

// The result is empty when the template refuses the bytes; the tests of refused messages look for
// just that. d2i moves the pointer it is given, hence the local p.
Sm2P7Ptr decode(const Bytes& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return Sm2P7Ptr(d2i_SM2_P7(nullptr, &p, long(der.size())));
}

// Takes two digits a time, so "3011" becomes the bytes 30 and 11. An odd last digit is dropped,
// and text that is not hexadecimal makes stoi throw.
Bytes unhex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// A signer info with SM3 and SM2 for cert, carrying sig.
Sm2SignerInfoPtr signer(X509* cert, const Bytes& sig) {
    // The pointer owns the signer info until SM2_P7_add_signer has taken it over; after a
    // successful call the tests release it, and after a refused one they keep it.
    Sm2SignerInfoPtr si(SM2_SIGNER_INFO_new());
    ASN1_INTEGER_set(si->version, 1);
    // V_ASN1_NULL writes explicit NULL parameters, the bytes 05 00, where leaving them out would
    // give a shorter algorithm. A test below searches for those two bytes behind the SM3
    // identifier.
    X509_ALGOR_set0(si->digest_alg, SM2_OBJ_nid2obj(SM_OID_SM3), V_ASN1_NULL, nullptr);
    X509_ALGOR_set0(si->digest_enc_alg, SM2_OBJ_nid2obj(SM_OID_SM2), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>(sig.data()),
                          int(sig.size()));
    // X509_NAME_set stores a copy, so the certificate keeps its own name.
    X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert));
    // The new structure already holds an empty serial, which would leak if it were just
    // overwritten. The certificate owns the serial it returns, so a duplicate is stored in its
    // place.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    return si;
}

// Both identities are made once for the suite and only lent to the tests. A test that has to give
// a certificate away stores a duplicate.
class Sm2P7Test : public ::testing::Test {
protected:
    // The CA comes first because the SM2 identity is made from it. Its RSA certificate also serves
    // as the wrong kind of certificate in the SM2Verify table.
    static void SetUpTestSuite() {
        initsm2internalnid();
        ca = new Identity(rsa_identity("Test CA"));
        sm2 = new Identity(sm2_identity(*ca, "SM2 Signer", 0x5152));
    }
    static void TearDownTestSuite() {
        delete sm2;
        delete ca;
    }
    // Static, since GoogleTest builds a new fixture object for every test.
    static Identity* ca;
    static Identity* sm2;
};
Identity* Sm2P7Test::ca = nullptr;
Identity* Sm2P7Test::sm2 = nullptr;

}  // namespace

TEST_F(Sm2P7Test, SignedDataRoundTripsAndListsEachDigestOnce) {
    Sm2P7Ptr p7(SM2_P7_new());
    // The type has to be set first, as it creates the signed-data part with version 1 that the
    // calls below fill in.
    ASSERT_EQ(SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED), 1);
    EXPECT_EQ(ASN1_INTEGER_get(p7->d.sign->version), 1);
    // Creates the inner data content with its OCTET STRING, so the message bytes have somewhere to
    // go in the next step.
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_OID_SM2P7DATA), 1);
    ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data,
                          reinterpret_cast<const unsigned char*>("msg"), 3);
    ASSERT_EQ(SM2_P7_add_certificate(p7.get(), ca->cert.get()), 1);
    ASSERT_EQ(SM2_P7_add_certificate(p7.get(), sm2->cert.get()), 1);
    // Both signers name SM3, and the digest list must still end up with one entry. The signatures
    // are filler, 64 bytes of 0 and then of 1; nothing here verifies them.
    for (int i = 0; i < 2; ++i) {
        Sm2SignerInfoPtr si = signer(sm2->cert.get(), Bytes(64, char(i)));
        ASSERT_EQ(SM2_P7_add_signer(p7.get(), si.get()), 1);
        // p7 owns the signer info once the add has succeeded, so without this call it would be
        // freed twice. It comes after the assertion so that a failed add still leaves an owner to
        // free it.
        si.release();
    }
    EXPECT_EQ(sk_X509_ALGOR_num(p7->d.sign->md_algs), 1);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 0);

    const Bytes der = encode(p7.get());
    Sm2P7Ptr back = decode(der);
    ASSERT_TRUE(back);
    // Decoding and encoding again must give the same bytes, which would show any field that is
    // lost, reordered or written in another form.
    EXPECT_EQ(encode(back.get()), der);
    EXPECT_EQ(SM2_P7_type(back.get()), SM_OID_SM2P7SIGNED);
    EXPECT_EQ(SM2_P7_type(back->d.sign->contents), SM_OID_SM2P7DATA);
    EXPECT_EQ(
        Bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(back->d.sign->contents->d.data)),
              3),
        "msg");
    // Certificates keep the order they were added in.
    ASSERT_EQ(sk_X509_num(back->d.sign->cert), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(back->d.sign->cert, 0), ca->cert.get()), 0);
    EXPECT_EQ(sk_SM2_SIGNER_INFO_num(SM2_P7_get_signer_info(back.get())), 2);
    const X509_ALGOR* md = sk_X509_ALGOR_value(back->d.sign->md_algs, 0);
    EXPECT_EQ(translateinternalnid(OBJ_obj2nid(md->algorithm)), SM_OID_SM3);
    int ptype = 0;
    // Passing null for the outputs that are not wanted fetches the parameter type alone. It has to
    // be an explicit NULL; absent parameters would give another type.
    X509_ALGOR_get0(nullptr, &ptype, nullptr, md);
    EXPECT_EQ(ptype, V_ASN1_NULL);
}

TEST_F(Sm2P7Test, DetachedLeavesOnlyTheInnerType) {
    Sm2P7Ptr p7(SM2_P7_new());
    ASSERT_EQ(SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED), 1);
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_OID_SM2P7DATA), 1);
    // Some content is put in first, so that the switch to detached has something to remove.
    ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, reinterpret_cast<const unsigned char*>("x"),
                          1);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 1);
    EXPECT_EQ(p7->detached, 1);
    EXPECT_EQ(p7->d.sign->contents->d.data, nullptr);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
    // Added so that the a0 expected below is the tag of the certificates, coming straight after
    // the content type.
    SM2_P7_add_certificate(p7.get(), sm2->cert.get());

    // version 1, empty digest set, then SEQUENCE { 1.2.156.10197.6.1.4.2.1 }
    // directly followed by the certificates.
    const std::string h = hex(encode(p7.get()));
    // 0x0c is 12 bytes: 2 for the identifier's header and 10 for the identifier. Carried content
    // would make this SEQUENCE longer and put its own [0] inside.
    EXPECT_NE(h.find("020101"
                     "3100"
                     "300c"
                     "060a2a811ccf550601040201"
                     "a0"),
              std::string::npos)
        << h;
    Sm2P7Ptr back = decode(unhex(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(SM2_P7_type(back->d.sign->contents), SM_OID_SM2P7DATA);
    // The decoded structure was never switched to detached, so the answer has to come from the
    // missing content.
    EXPECT_EQ(SM2_P7_ctrl(back.get(), SM2_P7_OP_GET_DETACHED_SIGNATURE, 0, nullptr), 1);
}

TEST_F(Sm2P7Test, OperationsRefuseOtherTypes) {
    Sm2P7Ptr p7(SM2_P7_new());
    for (int type : {964, 965, 966, 958, 0, 970})
        EXPECT_EQ(SM2_P7_set_type(p7.get(), type), 0) << type;
    // A refused type leaves the structure as it was when new, with neither a type nor any content.
    EXPECT_EQ(SM2_P7_type(p7.get()), -1);
    EXPECT_EQ(p7->d.ptr, nullptr);

    ASSERT_EQ(SM2_P7_set_type(p7.get(), SM_OID_SM2P7ENVDATA), 1);
    unsigned char* version = nullptr;  // left unset: encodes as 0
    const int vlen = i2d_ASN1_INTEGER(p7->d.enveloped->version, &version);
    EXPECT_EQ(hex(Bytes(reinterpret_cast<char*>(version), size_t(vlen))), "020100");
    OPENSSL_free(version);
    // This call and the ones after it work on signed data, and the envelope set above makes each
    // of them refuse.
    EXPECT_EQ(SM2_P7_content_new(p7.get(), SM_OID_SM2P7DATA), 0);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr), 0);
    EXPECT_EQ(SM2_P7_add_certificate(p7.get(), sm2->cert.get()), 0);
    Sm2SignerInfoPtr si = signer(sm2->cert.get(), Bytes(64, 'x'));
    // After a refusal the caller still owns si, so there is no release here and its pointer frees
    // it.
    EXPECT_EQ(SM2_P7_add_signer(p7.get(), si.get()), 0);
    EXPECT_EQ(SM2_P7_get_signer_info(p7.get()), nullptr);

    // A new type replaces the old content (the sanitizer build sees a leak
    // or a double free otherwise).
    ASSERT_EQ(SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED), 1);
    EXPECT_EQ(SM2_P7_ctrl(p7.get(), 3, 1, nullptr), 0);
    ASSERT_EQ(SM2_P7_set_type(p7.get(), SM_OID_SM2P7DATA), 1);
    // Setting the data type creates an empty OCTET STRING and not a null pointer, so its length
    // can be read at once.
    EXPECT_EQ(ASN1_STRING_length(p7->d.data), 0);
    EXPECT_EQ(SM2_P7_get_signer_info(nullptr), nullptr);
}

// Every content type encodes under its SM2 identifier and decodes back to
// the same structure; signer infos are found only in the two signed types.
TEST_F(Sm2P7Test, AllSixTypesRoundTrip) {
    // Returns a bare pointer, and the structure that it is stored in becomes the owner.
    auto enc_content = [] {
        SM2_ENC_CONTENT* ec = SM2_ENC_CONTENT_new();
        ec->content_type = SM2_OBJ_nid2obj(SM_OID_SM2P7DATA);
        X509_ALGOR_set0(ec->algorithm, SM2_OBJ_nid2obj(SM_OID_SM4), V_ASN1_NULL, nullptr);
        ec->enc_data = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(ec->enc_data, reinterpret_cast<const unsigned char*>("cipher"), 6);
        return ec;
    };
    auto recipient = [] {
        SM2_RECIP_INFO* ri = SM2_RECIP_INFO_new();
        X509_NAME_set(&ri->issuer_and_serial->issuer, X509_get_issuer_name(sm2->cert.get()));
        ASN1_INTEGER_set(ri->issuer_and_serial->serial, 7);
        X509_ALGOR_set0(ri->key_enc_algor, SM2_OBJ_nid2obj(SM_OID_SM2), V_ASN1_NULL, nullptr);
        ASN1_OCTET_STRING_set(ri->enc_key, reinterpret_cast<const unsigned char*>("key"), 3);
        // A duplicate, because the recipient info frees its certificate while the fixture's own
        // has to last for the other tests. As it is never written, it cannot disturb the
        // comparison of the encodings.
        ri->cert = X509_dup(sm2->cert.get());  // not encoded, freed with it
        return ri;
    };
    struct Case {
        int type;
        // Called with the type already set, and has to fill the member of d that belongs to that
        // type.
        std::function<void(SM2_P7*)> fill;
        bool has_signers;
    };
    const Case cases[] = {
        {SM_OID_SM2P7DATA,
         [](SM2_P7* p7) {
             p7->d.data = ASN1_OCTET_STRING_new();
             ASN1_OCTET_STRING_set(p7->d.data, reinterpret_cast<const unsigned char*>("d"), 1);
         },
         false},
        {SM_OID_SM2P7SIGNED,
         [](SM2_P7* p7) {
             SM2_P7_set_type(p7, SM_OID_SM2P7SIGNED);
             SM2_P7_content_new(p7, SM_OID_SM2P7DATA);
         },
         true},
        {SM_OID_SM2P7ENVDATA,
         [&](SM2_P7* p7) {
             p7->d.enveloped = SM2_ENVELOPE_new();
             sk_SM2_RECIP_INFO_push(p7->d.enveloped->recipientinfo, recipient());
             // The new envelope comes with encrypted content of its own, which is freed before the
             // pointer is replaced so that it does not leak.
             SM2_ENC_CONTENT_free(p7->d.enveloped->enc_data);
             p7->d.enveloped->enc_data = enc_content();
         },
         false},
        {SM_OID_SM2P7SIGNENVDATA,
         [&](SM2_P7* p7) {
             SM2_SIGN_ENVELOPE* se = SM2_SIGN_ENVELOPE_new();
             p7->d.signed_and_enveloped = se;
             ASN1_INTEGER_set(se->version, 1);
             sk_SM2_RECIP_INFO_push(se->recipientinfo, recipient());
             SM2_ENC_CONTENT_free(se->enc_data);
             se->enc_data = enc_content();
             // The certificates are an optional field, so their stack is created here before
             // anything is pushed onto it.
             se->cert = sk_X509_new_null();
             sk_X509_push(se->cert, X509_dup(sm2->cert.get()));
             // release hands the signer info to the stack; otherwise the temporary pointer would
             // free it at the end of the statement.
             sk_SM2_SIGNER_INFO_push(se->signer_info,
                                     signer(sm2->cert.get(), Bytes(64, 's')).release());
         },
         true},
        {SM_OID_SM2P7DIGEST,
         [](SM2_P7* p7) {
             SM2_DIGEST* dg = SM2_DIGEST_new();
             p7->d.digest = dg;
             X509_ALGOR_set0(dg->md, SM2_OBJ_nid2obj(SM_OID_SM3), V_ASN1_NULL, nullptr);
             // The digested content is an SM2_P7 itself, so it takes its type by the same call as
             // an outer message.
             SM2_P7_set_type(dg->contents, SM_OID_SM2P7DATA);
             ASN1_OCTET_STRING_set(dg->digest, reinterpret_cast<const unsigned char*>("h"), 1);
         },
         false},
        {SM_OID_SM2P7ENCRYPTED,
         [&](SM2_P7* p7) {
             p7->d.encrypted = SM2_ENCRYPT_new();
             SM2_ENC_CONTENT_free(p7->d.encrypted->enc_data);
             p7->d.encrypted->enc_data = enc_content();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Sm2P7Ptr p7(SM2_P7_new());
        // The type is set directly here because it decides which member of d is encoded and freed;
        // fill then supplies that member.
        p7->type = SM2_OBJ_nid2obj(c.type);
        c.fill(p7.get());
        const Bytes der = encode(p7.get());
        // The content type is 1.2.156.10197.6.1.4.2.n.
        const std::string oid = "060a2a811ccf5506010402" + hex(Bytes(1, char(c.type - 960)));
        // The position counts hexadecimal digits. The outer header is 2 bytes for short content
        // and up to 4 for content of this size, so the identifier starts at digit 4, 6 or 8. A
        // limit of 10 therefore accepts the outer type and not the same identifier found deeper
        // inside.
        EXPECT_LT(hex(der).find(oid), 10u) << hex(der);
        Sm2P7Ptr back = decode(der);
        ASSERT_TRUE(back);
        EXPECT_EQ(SM2_P7_type(back.get()), c.type);
        EXPECT_EQ(encode(back.get()), der);
        EXPECT_EQ(SM2_P7_get_signer_info(back.get()) != nullptr, c.has_signers);
    }
}

TEST_F(Sm2P7Test, OtherContentTypesStayUndecoded) {
    // { 1.2.3.4, [0] INTEGER 5 } and { pkcs7-signedData, [0] INTEGER 5 }:
    // neither is an SM2 type, so the content is kept as it stands.
    for (const char* h : {"300a06032a0304a003020105", "301006092a864886f70d010702a003020105"}) {
        SCOPED_TRACE(h);
        Sm2P7Ptr p7 = decode(unhex(h));
        ASSERT_TRUE(p7);
        // -1 is also the answer for a structure with no type at all, so here it means that the
        // type is not an SM2 one; the content is still there in d.other.
        EXPECT_EQ(SM2_P7_type(p7.get()), -1);
        ASSERT_NE(p7->d.other, nullptr);
        EXPECT_EQ(p7->d.other->type, V_ASN1_INTEGER);
        EXPECT_EQ(hex(encode(p7.get())), h);
        EXPECT_EQ(SM2_P7_get_signer_info(p7.get()), nullptr);
    }
    // An SM2 data type whose content is not an OCTET STRING does not decode.
    EXPECT_FALSE(decode(unhex("3011060a2a811ccf550601040201a003020105")));
}

// The decoder reads an ANY tagged [UNIVERSAL 0] (constructed, empty), but can
// only write it back as 00 00, the end-of-contents marker. Inside a digest
// algorithm that ends the enclosing list early, so the written message no
// longer reads: such a message is refused where it is read.
TEST_F(Sm2P7Test, RefusesWhatCannotBeWrittenBack) {
    // The SM3 algorithm's NULL parameters become that ANY, first in the
    // digest list, then in the signer info.
    Sm2P7Ptr p7(SM2_P7_new());
    ASSERT_EQ(SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED), 1);
    ASSERT_EQ(SM2_P7_content_new(p7.get(), SM_OID_SM2P7DATA), 1);
    ASSERT_EQ(SM2_P7_add_certificate(p7.get(), sm2->cert.get()), 1);
    Sm2SignerInfoPtr si = signer(sm2->cert.get(), Bytes(64, 'x'));
    ASSERT_EQ(SM2_P7_add_signer(p7.get(), si.get()), 1);
    si.release();
    const Bytes der = encode(p7.get());
    // The unchanged message has to decode, or the refusals below would prove nothing about the
    // patch.
    ASSERT_TRUE(decode(der));
    // The SM3 identifier with its NULL parameters, 12 bytes in all. The last two are the tag 05
    // and the length 00.
    const Bytes sm3 = unhex("06082a811ccf550183110500");
    size_t at = 0;
    int patched = 0;
    while ((at = der.find(sm3, at)) != Bytes::npos) {
        // A new copy for each match, so that one place is patched at a time and each is shown to
        // be refused by itself.
        Bytes bad = der;
        // Index 10 of the match is the NULL's tag. 0x20 turns it into the constructed [UNIVERSAL
        // 0]; the length 00 after it stays, so all the outer lengths remain right.
        bad[at + sm3.size() - 2] = char(0x20);
        EXPECT_FALSE(decode(bad)) << "SM3 parameters at offset " << at;
        at += sm3.size();
        ++patched;
    }
    // One match is in the digest list and one in the signer info. The count also keeps the test
    // from passing when the pattern is not found and the loop never runs.
    EXPECT_EQ(patched, 2);
}

TEST(ReverseByte, ReversesOnlyWithinItsLimits) {
    struct Case {
        int start, len;
        const char* after;
    };
    // In the second row start 1 and length 3 pick "bcd" and turn it round in place, giving
    // "adcbef"; len counts from start and is no end position. The rows with a negative start and
    // with a length of zero or less must leave the buffer alone.
    const Case cases[] = {
        {0, 6, "fedcba"},  {1, 3, "adcbef"}, {0, 1, "abcdef"},
        {3, 3, "abcdef"},  // start not below the length: nothing
        {-1, 4, "abcdef"}, {0, 0, "abcdef"}, {0, -2, "abcdef"},
    };
    for (const Case& c : cases) {
        Bytes buf = "abcdef";
        reversebyte(reinterpret_cast<unsigned char*>(&buf[0]), c.start, c.len);
        EXPECT_EQ(buf, c.after) << c.start << "," << c.len;
    }
    // A null buffer has to be ignored; there is nothing to compare, so the check is that the call
    // returns.
    reversebyte(nullptr, 0, 4);
}

TEST_F(Sm2P7Test, SM2VerifyAgainstOpenSslSignatures) {
    const Bytes msg = "message to sign";
    const Bytes sig = sm2_sign_raw(sm2->key.get(), msg);
    ASSERT_EQ(sig.size(), 64u);
    Bytes le = sig;  // r and s each written little-endian
    std::reverse(le.begin(), le.begin() + 32);
    std::reverse(le.begin() + 32, le.end());
    // Reversing all 64 bytes turns each half round and also swaps the halves, so s comes first.
    // That sets it apart from le, where r and s keep their places.
    Bytes whole(sig.rbegin(), sig.rend());
    Bytes swapped = sig.substr(32) + sig.substr(0, 32);
    Bytes flipped = sig;
    // Bytes 0 to 31 are r and 32 to 63 are s, so byte 40 lies in s.
    flipped[40] ^= 1;

    struct Case {
        const char* name;
        Bytes sig, msg;
        X509* cert;
        int expect;
    };
    // Two byte orders are accepted, big-endian and little-endian within each half. The other
    // message has the same length and differs in its last letter, and the RSA certificate holds no
    // SM2 key to check with.
    const Case cases[] = {
        {"as made", sig, msg, sm2->cert.get(), 1},
        {"r and s little-endian", le, msg, sm2->cert.get(), 1},
        {"whole buffer reversed", whole, msg, sm2->cert.get(), 0},
        {"r and s swapped", swapped, msg, sm2->cert.get(), 0},
        {"one bit of s", flipped, msg, sm2->cert.get(), 0},
        {"other message", sig, "message to sigm", sm2->cert.get(), 0},
        {"63 bytes", sig.substr(0, 63), msg, sm2->cert.get(), 0},
        {"RSA certificate", sig, msg, ca->cert.get(), 0},
        {"no certificate", sig, msg, nullptr, 0},
    };
    for (const Case& c : cases) {
        // SM2Verify takes pointers to bytes that it could write to, so it works on copies. The
        // signature is compared afterwards, because trying the little-endian form must not turn
        // the caller's bytes round.
        Bytes s = c.sig, m = c.msg;
        EXPECT_EQ(SM2Verify(c.cert, reinterpret_cast<unsigned char*>(&s[0]), int(s.size()),
                            reinterpret_cast<unsigned char*>(&m[0]), int(m.size())),
                  c.expect)
            << c.name;
        EXPECT_EQ(s, c.sig) << "the caller's signature was changed: " << c.name;
    }
    Bytes s = sig, m = msg;
    // The signature is good in both of these calls, so the refusals come from the message alone: a
    // null pointer despite its length of 5, then a valid pointer with length 0.
    EXPECT_EQ(SM2Verify(sm2->cert.get(), reinterpret_cast<unsigned char*>(&s[0]), 64, nullptr, 5),
              0);
    EXPECT_EQ(SM2Verify(sm2->cert.get(), reinterpret_cast<unsigned char*>(&s[0]), 64,
                        reinterpret_cast<unsigned char*>(&m[0]), 0),
              0);
}

TEST_F(Sm2P7Test, SignatureVerifyWantsSignedTypesAndARawSignature) {
    Bytes msg = "signed content";
    const Bytes raw = sm2_sign_raw(sm2->key.get(), msg);
    // Points into msg, so msg must not be changed or resized while m is in use.
    unsigned char* m = reinterpret_cast<unsigned char*>(&msg[0]);

    Sm2P7Ptr p7(SM2_P7_new());
    // This structure provides nothing but its type. The signer info, certificate and content are
    // passed separately, and the signer is never added to it.
    SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED);
    Sm2SignerInfoPtr good = signer(sm2->cert.get(), raw);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), good.get(), sm2->cert.get(), m, int(msg.size())), 1);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), good.get(), sm2->cert.get(), m, 0), 0);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), good.get(), nullptr, m, int(msg.size())), 0);

    // The same signature in its 72-byte-or-so DER form is refused.
    ECDSA_SIG* es = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so freeing es later frees them too. r is read from
    // the first 32 bytes of the raw signature and s from the last 32.
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    // signer stores a copy of the bytes, which is why der can be freed straight after.
    Sm2SignerInfoPtr asn1 =
        signer(sm2->cert.get(), Bytes(reinterpret_cast<char*>(der), size_t(len)));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    // DER puts a header before the sequence and before each number, and a 00 before a number whose
    // top bit is set. At most that makes 2 + 2 * (2 + 33) = 72 bytes; being longer than 64 shows
    // that the form really differs from the raw one.
    EXPECT_GT(len, 64);
    EXPECT_EQ(SM2_P7_signatureVerify(p7.get(), asn1.get(), sm2->cert.get(), m, int(msg.size())), 0);

    // Digested data is no signed type.
    Sm2P7Ptr digest(SM2_P7_new());
    digest->type = SM2_OBJ_nid2obj(SM_OID_SM2P7DIGEST);
    digest->d.digest = SM2_DIGEST_new();
    EXPECT_EQ(SM2_P7_get_signer_info(digest.get()), nullptr);
    // The signer, certificate and message are the ones accepted at the start of this test, so the
    // 0 is due to the type alone.
    EXPECT_EQ(SM2_P7_signatureVerify(digest.get(), good.get(), sm2->cert.get(), m, int(msg.size())),
              0);
}
