/*
 * Checks how a certificate's fields are read from its DER form and how a certificate is matched
 * against a query. Matching uses a filled record and queries with one field set at a time. Reading
 * uses a certificate made on the spot, so its subject and serial are known exactly. Both readers
 * get the same DER, which shows where they differ: in repeated units and in input that is no
 * certificate.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "provider/CertificateInfo.h"
#include "provider/SubjectMap.h"

namespace {
// A self-signed certificate with the given subject entries and serial.
std::string makeCert(const std::vector<std::pair<const char*, const char*>>& subject, long serial) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    // The -1 for the position appends the entry, which keeps the two OU entries in the order
    // given.
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    // Copies the name, so it has to come after the loop that fills the subject.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Signed last, because the signature covers the fields set above.
    X509_sign(x, key, EVP_sha256());
    // Null makes i2d_X509 allocate the buffer, which is then ours to release with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}
}  // namespace

TEST(CertificateInfo, MatchRules) {
    certificate_info_t candidate;
    candidate.sn = "0A1B";
    candidate.CN = "Zhang San";
    candidate.C = "CN";
    candidate.E = "zs@example.com";
    candidate.O = "Org";
    candidate.OU = "Unit ";

    struct Case {
        const char* field;
        const char* value;
        bool match;
    };
    const Case cases[] = {
        {"CN", "zhang san", true},
        {"CN", "ZHANG SAN", true},
        {"CN", "Zhang", false},  // no prefix matching
        {"sn", "0a1b", true},
        {"sn", "000a1b", true},  // leading zeros dropped
        {"sn", "A1B", true},
        {"sn", "0A1C", false},
        {"sn", "0", false},  // only zeros: nothing left to compare is no match
        {"sn", "00", false},
        {"C", "cn", true},
        {"C", "US", false},
        {"E", "ZS@EXAMPLE.COM", true},
        {"O", "org", true},
        {"OU", "Unit", false},  // the trailing blank is part of the value
        {"OU", "unit ", true},
        {"subject", "x", false},
        {"PUB", "ignored", true},
    };
    for (const auto& c : cases) {
        certificate_info_t query;
        std::string f = c.field;
        // Points at the one field this row sets; the rest of the query stays empty and so
        // restricts nothing.
        std::string* slot = f == "CN"        ? &query.CN
                            : f == "sn"      ? &query.sn
                            : f == "C"       ? &query.C
                            : f == "E"       ? &query.E
                            : f == "O"       ? &query.O
                            : f == "OU"      ? &query.OU
                            : f == "subject" ? &query.subject
                                             : &query.PUB;
        *slot = c.value;
        EXPECT_EQ(candidate.match(&query), c.match) << c.field << "=" << c.value;
    }
    // Both serials lose all their digits when zeros are dropped, yet they must match each other,
    // while "0" must not match 0A1B above.
    certificate_info_t zeroSerial, zeros;
    zeroSerial.sn = "0";
    zeros.sn = "000";
    EXPECT_TRUE(zeroSerial.match(&zeros));  // a zero serial is still found
    certificate_info_t empty;
    EXPECT_TRUE(candidate.match(&empty));
    EXPECT_FALSE(candidate.match(nullptr));
    EXPECT_EQ(empty.nKeys, 2);
}

TEST(CertificateInfo, TwoWaysOfReadingASubject) {
    std::string der = makeCert({{"C", "CN"},
                                {"O", "Org"},
                                {"OU", "First"},
                                {"OU", "Second"},
                                {"CN", "Li Si"},
                                {"emailAddress", "ls@example.com"}},
                               0x0102);
    certificate_info_t ex, map;
    ex.subject = "kept";
    ASSERT_TRUE(GetInfoEx(&ex, der));
    EXPECT_EQ(ex.sn, "0102");
    EXPECT_EQ(ex.CN, "Li Si");
    EXPECT_EQ(ex.C, "CN");
    EXPECT_EQ(ex.E, "ls@example.com");
    EXPECT_EQ(ex.O, "Org");
    // The blank after the last unit matters to matching, where "Unit" and "Unit " differ.
    EXPECT_EQ(ex.OU, "First Second ");  // every unit, each followed by a blank
    EXPECT_EQ(ex.subject, "kept");

    ASSERT_TRUE(InfoFromSubjectMap(&map, der));
    EXPECT_EQ(map.OU, "Second");  // the last unit, as is
    EXPECT_EQ(map.CN, "Li Si");
    EXPECT_EQ(map.E, "ls@example.com");
    EXPECT_EQ(map.sn, "0102");

    certificate_info_t untouched;
    untouched.CN = "before";
    // GetInfoEx answers true even here and leaves the fields as they were; InfoFromSubjectMap
    // answers false for the same bytes.
    EXPECT_TRUE(GetInfoEx(&untouched, "not a certificate"));
    EXPECT_EQ(untouched.CN, "before");
    EXPECT_FALSE(InfoFromSubjectMap(&untouched, "not a certificate"));
}
