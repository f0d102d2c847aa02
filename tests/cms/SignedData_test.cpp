// PKCS #7 and SM2 signed data: built around signatures that OpenSSL made,
// checked by the openssl command line and OpenSSL's PKCS7_verify, and
// signed data that OpenSSL made checked by our verifiers.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "CmsFixture.h"
#include "cms/SignedData.h"
#include "codec/OsslPtr.h"
#include "sm/sm_oid.h"

using namespace cmstest;

namespace {

using P7 = OsslPtr<PKCS7>;
using Bio = OsslPtr<BIO>;

// d2i_PKCS7 moves the pointer it is given past what it has read, so it gets the local copy p.
// Bytes that do not decode give an empty P7, so a test that may meet them checks the result before
// using it.
P7 parse(const Bytes& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return P7(d2i_PKCS7(nullptr, &p, long(der.size())));
}

// Writes the structure as it now stands, so the tests can change a parsed message in memory and
// turn it back into DER. OpenSSL allocates the buffer because der starts as null, so it is freed
// here after the copy. A failed encoding gives empty Bytes.
Bytes encode(PKCS7* p7) {
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(p7, &der);
    Bytes out = len > 0 ? Bytes(reinterpret_cast<char*>(der), size_t(len)) : Bytes();
    OPENSSL_free(der);
    return out;
}

// The BIO only points into data and copies nothing, so data must outlive it; a temporary passed
// here would leave it reading freed memory.
Bio mem(const Bytes& data) { return Bio(BIO_new_mem_buf(data.data(), int(data.size()))); }

cms::Sm2P7Ptr parse_sm2(const Bytes& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return cms::Sm2P7Ptr(d2i_SM2_P7(nullptr, &p, long(der.size())));
}

// Answers -1 when der does not decode, which keeps a broken message apart from a signature that
// SM2P7Verify refuses with 0. A null msg is passed on as a null pointer, while "" becomes a valid
// pointer to a zero byte with length 0; the SM2 table below has rows for both.
int sm2_verify(const Bytes& der, const char* msg) {
    cms::Sm2P7Ptr p7 = parse_sm2(der);
    if (!p7) return -1;
    Bytes m = msg ? Bytes(msg) : Bytes();
    return SM2P7Verify(p7.get(), msg ? &m[0] : nullptr, int(m.size()));
}

// Binary content with a zero byte and an empty SEQUENCE in it.
const char kMsgText[] = "payload \x30\x00 with a zero byte\x00!";
// The length is given because construction from the pointer alone would stop at the first zero
// byte and keep 9 bytes, "payload " and 0x30. The minus 1 drops just the terminator that the
// compiler adds.
const Bytes kMsg(kMsgText, sizeof kMsgText - 1);

// The identities are made once and shared by every test in the suite, so a test must leave them
// unchanged; altered messages are built from copies or from freshly parsed structures.
class SignedDataTest : public ::testing::Test {
protected:
    // The RSA identity comes first because both SM2 identities are made from it. The numbers
    // passed for the SM2 ones end up as certificate serials: 0x5152 is the 5152 that the structure
    // test expects in the signer info.
    static void SetUpTestSuite() {
        initsm2internalnid();
        rsa = new Identity(rsa_identity("RSA Signer"));
        other = new Identity(rsa_identity("Someone Else", 0x77));
        sm2 = new Identity(sm2_identity(*rsa, "SM2 Signer", 0x5152));
        sm2b = new Identity(sm2_identity(*rsa, "SM2 Other", 0x5153));
    }
    // Runs after the last test of the suite. The identities are held by plain static pointers, so
    // nothing else frees them.
    static void TearDownTestSuite() {
        delete sm2b;
        delete sm2;
        delete other;
        delete rsa;
    }
    // Static because GoogleTest builds a new fixture object for each test, while these have to
    // last from SetUpTestSuite to TearDownTestSuite.
    static Identity *rsa, *other, *sm2, *sm2b;
    // Not static, so each test has a TempDir object of its own, made before its body runs and
    // destroyed after it.
    TempDir tmp;
};
// These start as null, so the deletes in TearDownTestSuite do nothing for an identity that was
// never made.
Identity *SignedDataTest::rsa, *SignedDataTest::other, *SignedDataTest::sm2, *SignedDataTest::sm2b;

}  // namespace

// Attached and detached RSA signed data around OpenSSL's own signatures is
// accepted by `openssl cms -verify`, by PKCS7_verify and by PKCS7Verify.
TEST_F(SignedDataTest, RsaSignedDataVerifiesWithOpenSsl) {
    // The certificate holds the text "3000" (basicConstraints CA:FALSE), so
    // a patch of the hexadecimal text would land inside it.
    ASSERT_NE(hex(rsa->der).find("3000"), std::string::npos);
    // nid is what the builder is told and md is what the signature is really made with. They are
    // kept apart so that a row can name a signature algorithm where a plain digest would be
    // expected.
    struct Case {
        int nid;
        const EVP_MD* md;
        bool attached;
    };
    const Case cases[] = {
        {NID_sha1, EVP_sha1(), true},
        {NID_sha1, EVP_sha1(), false},
        {NID_sha256, EVP_sha256(), true},
        {NID_sha256, EVP_sha256(), false},
        // Callers pass sha256WithRSAEncryption for some SHA-256 signatures.
        {NID_sha256WithRSAEncryption, EVP_sha256(), true},
        {NID_md5, EVP_md5(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(OBJ_nid2sn(c.nid)) + (c.attached ? " attached" : " detached"));
        const Bytes sig = rsa_sign(rsa->key.get(), c.md, kMsg);
        ASSERT_FALSE(sig.empty());
        // Empty content is what asks the builder for the detached form. The signature covers kMsg
        // either way, so the two forms differ in the container and not in what was signed.
        const Bytes der = MakePKCS7Signed(c.attached ? kMsg : Bytes(), rsa->der, sig, c.nid);
        ASSERT_FALSE(der.empty());

        const std::string in = tmp.write("sig.p7", der), content = tmp.write("msg", kMsg);
        std::string out;
        // -noverify leaves out the check of the signer's certificate chain, as the test
        // certificate leads to no trusted root; the signature is still checked. -binary keeps the
        // content from being converted as text, and -content supplies what a detached message does
        // not carry.
        EXPECT_EQ(
            openssl("cms -verify -inform DER -binary -noverify -in " + in +
                        (c.attached ? "" : " -content " + content) + " -out " + tmp.path("out"),
                    &out),
            0)
            << out;
        // Read in binary and compared whole, so content cut at one of its zero bytes or altered on
        // the way would show.
        std::ifstream got(tmp.path("out"), std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(got), {}), kMsg);

        P7 p7 = parse(der);
        ASSERT_TRUE(p7);
        EXPECT_EQ(PKCS7_get_detached(p7.get()), c.attached ? 0 : 1);
        // Detached: a content info of type data without content.
        EXPECT_EQ(OBJ_obj2nid(p7->d.sign->contents->type), NID_pkcs7_data);
        Bio data = mem(kMsg), sink(BIO_new(BIO_s_mem()));
        // No certificates are passed, so OpenSSL has to find the signer's certificate inside the
        // message by issuer and serial. PKCS7_NOVERIFY is why a null store is enough. The data BIO
        // is handed over just for the detached form, since the attached one brings its own
        // content.
        EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, nullptr, c.attached ? nullptr : data.get(),
                               sink.get(), PKCS7_NOVERIFY | PKCS7_BINARY),
                  1);

        EXPECT_EQ(PKCS7Verify(der, kMsg), 1);
    }
}

TEST_F(SignedDataTest, AttachedEmbedsTheMessageAsData) {
    // The signature is simply the three bytes "sig": the builder stores what it is given without
    // checking it. In the first pattern 0x12 is 18 bytes: 11 for the data identifier, 2 for the
    // [0] header and 5 for the OCTET STRING holding "abc".
    const Bytes der = MakePKCS7Signed("abc", rsa->der, "sig", NID_sha1);
    // contentInfo { data, [0] { OCTET STRING "abc" } }
    EXPECT_NE(hex(der).find("3012"
                            "06092a864886f70d010701"
                            "a005"
                            "0403616263"),
              std::string::npos);
    // The signer: version 1, then issuer and serial, sha1 with NULL,
    // rsaEncryption with NULL and the signature as given.
    EXPECT_NE(hex(der).find("300906052b0e03021a0500"
                            "300d06092a864886f70d0101010500"
                            "0403" +
                            hex("sig")),
              std::string::npos);
    // The value c0ffee01 needs four bytes, but its top bit is set and DER integers are signed, so
    // a 00 goes in front and the length becomes 5. Without that byte it would read as a negative
    // number.
    EXPECT_NE(hex(der).find("0205"
                            "00c0ffee01"),
              std::string::npos);  // serial number

    // A certificate that does not parse makes both builders return empty Bytes, not a message with
    // a gap in it. The last case is the start of a real certificate, whose header announces more
    // bytes than are there.
    EXPECT_EQ(MakePKCS7Signed("abc", "not a certificate", "sig", NID_sha1), "");
    EXPECT_EQ(MakeSM2P7Signed("abc", "", Bytes(64, 's'), 959), "");
    EXPECT_EQ(MakeSM2P7Signed("abc", rsa->der.substr(0, 100), Bytes(64, 's'), 959), "");
}

// Signed data that OpenSSL made without signed attributes verifies.
TEST_F(SignedDataTest, OpenSslSignedDataVerifies) {
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(EVP_MD_get0_name(md)) + (detached ? " detached" : ""));
            // PKCS7_NOATTR has the signature made over the content itself and not over a set of
            // attributes. PKCS7_PARTIAL leaves the structure open, which is what allows a signer
            // with a chosen digest to be added before PKCS7_final.
            const int flags =
                PKCS7_BINARY | PKCS7_NOATTR | PKCS7_PARTIAL | (detached ? PKCS7_DETACHED : 0);
            // PKCS7_final reads this BIO to its end, so each round needs a new one.
            Bio data = mem(kMsg);
            P7 p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
            ASSERT_TRUE(p7);
            ASSERT_TRUE(
                PKCS7_sign_add_signer(p7.get(), rsa->cert.get(), rsa->key.get(), md, flags));
            // The digest and the signature are computed here, so encoding has to wait until after
            // this call.
            ASSERT_EQ(PKCS7_final(p7.get(), data.get(), flags), 1);
            const Bytes der = encode(p7.get());
            EXPECT_EQ(PKCS7Verify(der, kMsg), 1);
            // An attached message is checked against the content it carries and the argument is
            // ignored, so even an unrelated text gives 1. A detached one has nothing but the
            // argument to check, and gives 0.
            EXPECT_EQ(PKCS7Verify(der, "another message"), detached ? 0 : 1);
        }
    }
}

TEST_F(SignedDataTest, PKCS7VerifyAnswers) {
    // One good signature serves nearly all the rows below, so that a refused row differs from an
    // accepted one in a single respect.
    const Bytes sig = rsa_sign(rsa->key.get(), EVP_sha256(), kMsg);
    const Bytes attached = MakePKCS7Signed(kMsg, rsa->der, sig, NID_sha256);
    const Bytes detached = MakePKCS7Signed("", rsa->der, sig, NID_sha256);

    Bytes tampered = attached;
    const size_t at = tampered.find("payload");
    ASSERT_NE(at, Bytes::npos);
    // One letter is swapped for another of the same size, so all DER lengths still fit and the
    // message still decodes; what must refuse it is the signature check.
    tampered[at] = 'P';

    P7 v0 = parse(attached);
    // Content, certificate and signature stay good here, so the refusal expected below rests on
    // the version alone.
    ASN1_INTEGER_set(sk_PKCS7_SIGNER_INFO_value(v0->d.sign->signer_info, 0)->version, 0);
    P7 nocert = parse(attached);
    sk_X509_pop_free(nocert->d.sign->cert, X509_free);
    // The pop_free above released the certificates together with their stack. Without the null,
    // the destructor of nocert would free them again and the encoder would read freed memory; with
    // it, the optional field is left out.
    nocert->d.sign->cert = nullptr;
    P7 data(PKCS7_new());
    PKCS7_set_type(data.get(), NID_pkcs7_data);

    // PKCS7Verify answers 0 for input that does not decode as well as for a bad signature, so one
    // expected number covers every row.
    struct Case {
        const char* name;
        Bytes der, msg;
        int expect;
    };
    // In "digest named wrongly" the signature holds a SHA-256 digest while the message names
    // SHA-1, so the signature and the named algorithm disagree. "cut short" lacks its last byte,
    // so the outer length runs past the end of the input.
    const std::vector<Case> cases = {
        {"attached ignores the message", attached, "unrelated", 1},
        {"detached with its message", detached, kMsg, 1},
        {"detached with another message", detached, kMsg.substr(1), 0},
        {"detached without a message", detached, "", 0},
        {"tampered content", tampered, kMsg, 0},
        {"wrong certificate", MakePKCS7Signed(kMsg, other->der, sig, NID_sha256), kMsg, 0},
        {"signer version 0", encode(v0.get()), kMsg, 0},
        {"no certificate", encode(nocert.get()), kMsg, 0},
        {"digest named wrongly", MakePKCS7Signed(kMsg, rsa->der, sig, NID_sha1), kMsg, 0},
        {"md2 is not offered", MakePKCS7Signed(kMsg, rsa->der, sig, NID_md2), kMsg, 0},
        {"data, not signed data", encode(data.get()), kMsg, 0},
        {"cut short", attached.substr(0, attached.size() - 1), kMsg, 0},
        {"not DER", "garbage", kMsg, 0},
        {"SM2 signed data", MakeSM2P7Signed(kMsg, sm2->der, Bytes(64, 's'), 0), kMsg, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PKCS7Verify(c.der, c.msg), c.expect) << c.name;

    // Without signed attributes, by the message's digest: the signature is
    // over the DigestInfo of that digest.
    unsigned char md[32];
    unsigned int mdLen = 0;
    // EVP_Digest sets mdLen to the number of bytes written, 32 for SHA-256, and the Bytes below
    // are cut to that.
    ASSERT_EQ(EVP_Digest(kMsg.data(), kMsg.size(), md, &mdLen, EVP_sha256(), nullptr), 1);
    const Bytes digest(reinterpret_cast<char*>(md), mdLen);
    struct DigestCase {
        const char* name;
        Bytes der;
        int nid;
        Bytes digest;
        int expect;
    };
    // digest + digest is 64 bytes, the right size for SHA-512, so that row cannot be refused for
    // its length and tests the algorithm itself. The attached row passes 32 bytes of 'x' and still
    // expects 1, since the carried content is what counts; for the same reason the tampered row
    // expects 0 although its digest is the right one.
    const std::vector<DigestCase> byDigest = {
        {"detached", detached, NID_sha256, digest, 1},
        {"detached, another digest", detached, NID_sha256, Bytes(32, 'x'), 0},
        {"detached, a digest cut short", detached, NID_sha256, digest.substr(1), 0},
        {"detached, another algorithm", detached, NID_sha512, digest + digest, 0},
        {"attached checks its content", attached, NID_sha256, Bytes(32, 'x'), 1},
        {"tampered content", tampered, NID_sha256, digest, 0},
    };
    for (const DigestCase& c : byDigest)
        EXPECT_EQ(PKCS7VerifyDigest(c.der, c.nid, c.digest), c.expect) << c.name;
}

// Signed data with signed attributes, as `openssl cms -sign` writes it (the
// CAdES form with signingCertificateV2 among them), verifies over the right
// message only; attributes that no longer match the signature or the data
// are refused.
TEST_F(SignedDataTest, SignedAttributesVerifyWithOpenSslOutput) {
    const std::string key = tmp.path("key.pem"), cert = tmp.path("cert.pem");
    {
        // The inner block closes both files when it ends, which flushes the PEM text to disk
        // before the openssl command line opens them.
        Bio k(BIO_new_file(key.c_str(), "w")), c(BIO_new_file(cert.c_str(), "w"));
        ASSERT_TRUE(k && c);
        // With no cipher and no passphrase the key is written unencrypted, so the command line can
        // load it without prompting.
        ASSERT_EQ(PEM_write_bio_PrivateKey(k.get(), rsa->key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr),
                  1);
        ASSERT_EQ(PEM_write_bio_X509(c.get(), rsa->cert.get()), 1);
    }
    const std::string msg = tmp.write("msg", kMsg);
    struct Made {
        const char* name;
        const char* options;
        bool attached;
    };
    // attached has to agree with the options: `cms -sign` leaves the content out unless -nodetach
    // is given.
    const Made made[] = {
        {"CAdES detached, SHA-256", "-cades -md sha256", false},
        {"CAdES attached, SHA-256", "-cades -md sha256 -nodetach", true},
        {"plain attributes, SHA-1", "-md sha1", false},
        {"SHA-512", "-cades -md sha512", false},
    };
    for (const Made& m : made) {
        SCOPED_TRACE(m.name);
        std::string out;
        ASSERT_EQ(
            openssl(std::string("cms -sign -binary -outform DER -signer ") + cert + " -inkey " +
                        key + " -in " + msg + " -out " + tmp.path("sig") + " " + m.options,
                    &out),
            0)
            << out;
        const Bytes der = testsupport::readFile(tmp.path("sig"));
        P7 p7 = parse(der);
        ASSERT_TRUE(p7);
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
        // Makes sure that the signer really has signed attributes. Without them the checks below
        // would run on a signature made straight over the content, which another test already
        // covers.
        ASSERT_GT(sk_X509_ATTRIBUTE_num(si->auth_attr), 0);

        EXPECT_EQ(PKCS7Verify(der, kMsg), 1);
        EXPECT_EQ(PKCS7Verify(der, kMsg.substr(1)), m.attached ? 1 : 0);
        // By the message's digest, made here with the signer's digest.
        const int nid = OBJ_obj2nid(si->digest_alg->algorithm);
        // Sized for the largest digest, since the rows use SHA-1, SHA-256 and SHA-512 with 20, 32
        // and 64 bytes.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        ASSERT_EQ(
            EVP_Digest(kMsg.data(), kMsg.size(), md, &mdLen, EVP_get_digestbynid(nid), nullptr), 1);
        const Bytes digest(reinterpret_cast<char*>(md), mdLen);
        EXPECT_EQ(PKCS7VerifyDigest(der, nid, digest), 1);
        Bytes wrong = digest;
        // Flipping one bit keeps the digest's length right, so the detached rows must be refused
        // for the value itself.
        wrong[0] ^= 1;
        EXPECT_EQ(PKCS7VerifyDigest(der, nid, wrong), m.attached ? 1 : 0);
        // Names an algorithm other than the signer's: SHA-256 for the SHA-1 row and SHA-1 for the
        // others. An attached message is checked by its own content, so there neither the number
        // nor the digest matters.
        EXPECT_EQ(PKCS7VerifyDigest(der, nid == NID_sha1 ? NID_sha256 : NID_sha1, digest),
                  m.attached ? 1 : 0);
        // What follows needs the message argument to count, and it does so just for detached
        // messages; an attached one would be checked against the content it carries.
        if (m.attached) continue;
        EXPECT_EQ(PKCS7Verify(der, ""), 0);

        // The same attributes over another message: messageDigest no longer
        // matches.
        ASSERT_EQ(openssl(std::string("cms -sign -binary -outform DER -signer ") + cert +
                              " -inkey " + key + " -in " + tmp.write("other", "other") + " -out " +
                              tmp.path("other.sig") + " " + m.options,
                          &out),
                  0)
            << out;
        // The signature over these attributes is good in itself, so a check of the signature alone
        // would accept the file. The expected 0 shows that messageDigest is compared with the
        // message as well.
        EXPECT_EQ(PKCS7Verify(testsupport::readFile(tmp.path("other.sig")), kMsg), 0);

        // One attribute byte changed after signing (signingTime's last
        // digit): the digest still matches, the signature does not.
        P7 changed = parse(der);
        PKCS7_SIGNER_INFO* csi = sk_PKCS7_SIGNER_INFO_value(changed->d.sign->signer_info, 0);
        // Returns a pointer into csi and not a copy, so the edit below changes the structure that
        // is then encoded.
        ASN1_TYPE* when = PKCS7_get_signed_attribute(csi, NID_pkcs9_signingTime);
        ASSERT_NE(when, nullptr);
        ASN1_STRING* text = when->value.asn1_string;
        // Guards the index length - 2 used below.
        ASSERT_GT(ASN1_STRING_length(text), 2);
        // The time text ends in 'Z', so the last digit of the seconds is the byte before it: in a
        // 13-character YYMMDDHHMMSSZ that is index 11. Changing one digit into another keeps the
        // length and still leaves a readable time.
        unsigned char* digit =
            const_cast<unsigned char*>(ASN1_STRING_get0_data(text)) + ASN1_STRING_length(text) - 2;
        *digit = *digit == '0' ? '1' : '0';
        EXPECT_EQ(PKCS7Verify(encode(changed.get()), kMsg), 0);

        // A contentType attribute that names another type is refused.
        P7 retyped = parse(der);
        PKCS7_SIGNER_INFO* rsi = sk_PKCS7_SIGNER_INFO_value(retyped->d.sign->signer_info, 0);
        ASN1_TYPE* type = PKCS7_get_signed_attribute(rsi, NID_pkcs9_contentType);
        ASSERT_NE(type, nullptr);
        // The attribute owns its object, so the old one is freed before the pointer is replaced.
        // The new one comes from OpenSSL's built-in table, and freeing such an object later does
        // nothing.
        ASN1_OBJECT_free(type->value.object);
        type->value.object = OBJ_nid2obj(NID_pkcs7_signed);
        EXPECT_EQ(PKCS7Verify(encode(retyped.get()), kMsg), 0);
    }
}

// asn1parse lines reduced to "depth text", blanks squeezed.
std::vector<std::string> asn1_outline(const std::string& file) {
    std::string out;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. If the command fails, the caller's comparison fails too.
    EXPECT_EQ(openssl("asn1parse -inform DER -in " + file, &out), 0) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // A line looks like "4:d=1 hl=2 l= 10 prim: OBJECT :1.2.3". The search for "l=" already
        // stops inside "hl=", which does no harm: the next colon after either is the one behind
        // prim or cons. Searching from there skips the colon after the offset.
        const size_t d = line.find("d="), l = line.find("l=");
        const size_t colon = l == std::string::npos ? l : line.find(':', l);
        if (d == std::string::npos || colon == std::string::npos) continue;
        // stoi stops at the first character that is no digit, so "1 hl=2" gives 1. As text then
        // starts with a digit it is never empty, which the calls of back() below depend on.
        std::string text = std::to_string(std::stoi(line.substr(d + 2)));
        for (char c : line.substr(colon + 1))
            if (c != ' ' || text.back() != ' ') text += c;
        while (text.back() == ' ') text.pop_back();
        lines.push_back(text);
    }
    return lines;
}

TEST_F(SignedDataTest, Sm2SignedDataHasTheGmtStructure) {
    const Bytes sig = sm2_sign_raw(sm2->key.get(), "abc");
    // The digest number given is ignored: SM3 is named whatever it is.
    const Bytes der = MakeSM2P7Signed("abc", sm2->der, sig, NID_sha1);
    ASSERT_FALSE(der.empty());
    // asn1parse prints the signature in capitals while hex gives small letters.
    std::string sighex = hex(sig);
    for (char& c : sighex) c = char(toupper(c));

    // The outline without the certificate's insides and the RDNs of the
    // issuer name (depth 7 and more).
    std::vector<std::string> got;
    bool in_certs = false;
    for (const std::string& l : asn1_outline(tmp.write("sm2.p7", der))) {
        // Takes the first character as the whole depth, so it relies on the outline staying at
        // depth 9 or less.
        const int depth = l[0] - '0';
        // The [0] at depth 3 holds the certificates. Its own line is kept, the deeper lines after
        // it are dropped, and the flag falls at the next line of depth 3 or less, which is the SET
        // of signer infos.
        if (l == "3 cont [ 0 ]") in_certs = true;
        else if (depth <= 3) in_certs = false;
        if ((in_certs && depth > 3) || depth >= 7) continue;
        got.push_back(l);
    }
    const std::vector<std::string> want = {
        "0 SEQUENCE",
        "1 OBJECT :1.2.156.10197.6.1.4.2.2",
        "1 cont [ 0 ]",
        "2 SEQUENCE",
        "3 INTEGER :01",
        "3 SET",
        "4 SEQUENCE",
        "5 OBJECT :sm3",
        "5 NULL",
        "3 SEQUENCE",
        "4 OBJECT :1.2.156.10197.6.1.4.2.1",
        "4 cont [ 0 ]",
        "5 OCTET STRING :abc",
        "3 cont [ 0 ]",
        "3 SET",
        "4 SEQUENCE",
        "5 INTEGER :01",
        "5 SEQUENCE",
        "6 SEQUENCE",
        "6 INTEGER :5152",
        "5 SEQUENCE",
        "6 OBJECT :sm3",
        "6 NULL",
        "5 SEQUENCE",
        "6 OBJECT :sm2",
        "6 NULL",
        "5 OCTET STRING [HEX DUMP]:" + sighex,
    };
    EXPECT_EQ(got, want);
    // sm2 and sm3 are OpenSSL's names for 1.2.156.10197.1.301 and .401.
    EXPECT_NE(hex(der).find("06082a811ccf5501822d"), std::string::npos);
    // Arcs are written in base 128 with the top bit set on all but the last byte: 401 is 3 * 128 +
    // 17, giving 83 11, and 301 is 2 * 128 + 45, giving 82 2d.
    EXPECT_NE(hex(der).find("06082a811ccf55018311"), std::string::npos);
    // The certificate is carried whole.
    EXPECT_NE(der.find(sm2->der), Bytes::npos);
}

// SM2 signed data around signatures made by OpenSSL's own SM2.
TEST_F(SignedDataTest, SM2P7VerifyAnswers) {
    const Bytes sig = sm2_sign_raw(sm2->key.get(), "abc");
    Bytes le = sig;  // r and s each written little-endian, as some tokens do
    std::reverse(le.begin(), le.begin() + 32);
    std::reverse(le.begin() + 32, le.end());
    const Bytes attached = MakeSM2P7Signed("abc", sm2->der, sig, 959);
    const Bytes detached = MakeSM2P7Signed("", sm2->der, sig, 959);
    Bytes tampered = attached;
    // The content comes before the certificates, so the first "abc" found is the message. It
    // becomes "Abc" with all lengths unchanged.
    tampered[tampered.find("abc")] = 'A';

    struct Case {
        const char* name;
        Bytes der;
        const char* msg;
        int expect;
    };
    // Unlike PKCS7Verify, a message given along with an attached one counts: "abd" is refused. A
    // null message or one that starts with a zero byte falls back to the carried content.
    // Reversing the whole signature also swaps r and s, so it is not the accepted little-endian
    // form. The last row has 68 bytes in place of the raw 64.
    const std::vector<Case> cases = {
        {"attached, carried content", attached, nullptr, 1},
        {"attached, same message", attached, "abc", 1},
        {"attached, another message", attached, "abd", 0},
        {"attached, message starting with zero", attached, "", 1},
        {"detached with its message", detached, "abc", 1},
        {"detached with another message", detached, "abd", 0},
        {"detached without a message", detached, nullptr, 0},
        {"tampered content", tampered, nullptr, 0},
        {"r and s little-endian", MakeSM2P7Signed("abc", sm2->der, le, 959), nullptr, 1},
        {"whole signature reversed",
         MakeSM2P7Signed("abc", sm2->der, Bytes(sig.rbegin(), sig.rend()), 959), nullptr, 0},
        {"wrong certificate", MakeSM2P7Signed("abc", sm2b->der, sig, 959), nullptr, 0},
        {"signature in DER", MakeSM2P7Signed("abc", sm2->der, "\x30\x44" + sig + "xx", 959),
         nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(sm2_verify(c.der, c.msg), c.expect) << c.name;

    EXPECT_EQ(SM2P7Verify(nullptr, nullptr, 0), 0);
    cms::Sm2P7Ptr empty(SM2_P7_new());
    // A signed type without any signer info: there is no signature to accept, so the answer is 0
    // even though a message is supplied.
    SM2_P7_set_type(empty.get(), SM_OID_SM2P7SIGNED);
    EXPECT_EQ(SM2P7Verify(empty.get(), const_cast<char*>("abc"), 3), 0);
}

// One good signer among failing ones is enough; the order does not matter.
TEST_F(SignedDataTest, SM2P7VerifyTriesEverySigner) {
    const Bytes good = sm2_sign_raw(sm2->key.get(), "abc");
    Bytes bad = good;
    // Byte 10 lies in the first half of the signature, so r is what gets changed.
    bad[10] ^= 0x40;
    for (bool good_first : {false, true}) {
        cms::Sm2P7Ptr p7 =
            parse_sm2(MakeSM2P7Signed("abc", sm2->der, good_first ? good : bad, 959));
        cms::Sm2P7Ptr second =
            parse_sm2(MakeSM2P7Signed("abc", sm2->der, good_first ? bad : good, 959));
        ASSERT_TRUE(p7 && second);
        // shift takes the signer out of second before push adds it to p7, so ownership moves and
        // each signer info is freed once.
        sk_SM2_SIGNER_INFO_push(p7->d.sign->signer_info,
                                sk_SM2_SIGNER_INFO_shift(second->d.sign->signer_info));
        ASSERT_EQ(sk_SM2_SIGNER_INFO_num(SM2_P7_get_signer_info(p7.get())), 2);
        EXPECT_EQ(SM2P7Verify(p7.get(), nullptr, 0), 1) << good_first;
    }
    // With two failing signers the answer has to be 0, which shows that the 1 above came from the
    // good signer and not from the mere number of them.
    cms::Sm2P7Ptr p7 = parse_sm2(MakeSM2P7Signed("abc", sm2->der, bad, 959));
    cms::Sm2P7Ptr second = parse_sm2(MakeSM2P7Signed("abc", sm2->der, bad, 959));
    sk_SM2_SIGNER_INFO_push(p7->d.sign->signer_info,
                            sk_SM2_SIGNER_INFO_shift(second->d.sign->signer_info));
    EXPECT_EQ(SM2P7Verify(p7.get(), nullptr, 0), 0);
}
