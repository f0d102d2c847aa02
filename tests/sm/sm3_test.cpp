/*
 * Checks our SM3 against published examples and against OpenSSL's own digest. The same data goes
 * through the direct Init, Update and Final calls, cut into pieces, and through the EVP interface
 * with our digest record, and both must give the oracle's result. The code that compresses blocks
 * is chosen by a process-wide switch, which the comparison test steps down and then sets back.
 */
#include "sm/sm3.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "openssl_oracle.h"

namespace {

using oracle::Bytes;

// piece must not be 0 for data that is not empty, or the loop would never advance. Empty data
// skips the loop and goes straight from Init to Final.
Bytes ours_in_pieces(const Bytes& data, size_t piece) {
    SM3_CTX ctx;
    EXPECT_EQ(1, SM3_Init(&ctx));
    for (size_t off = 0; off < data.size(); off += piece) {
        // The last piece may be shorter: 65 bytes in pieces of 64 give 64 and then 1.
        const size_t n = std::min(piece, data.size() - off);
        EXPECT_EQ(1,
                  SM3_Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()) + off, n));
    }
    unsigned char md[SM3_DIGEST_LENGTH];
    EXPECT_EQ(1, SM3_Final(&ctx, md));
    return Bytes(reinterpret_cast<char*>(md), sizeof md);
}

Bytes ours_through_evp(const Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), md, &len, sm::EVP_sm3(), nullptr));
    return Bytes(reinterpret_cast<char*>(md), len);
}

Bytes random_bytes(size_t n) {
    Bytes b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&b[0]), int(n));
    return b;
}

// GB/T 32905 examples.
TEST(Sm3, StandardExamples) {
    const struct {
        Bytes msg;
        const char* digest;
    } cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(oracle::unhex(c.digest), ours_in_pieces(c.msg, c.msg.size()));
        EXPECT_EQ(oracle::unhex(c.digest), ours_through_evp(c.msg));
        // Checks the oracle too, since the other tests rely on it.
        EXPECT_EQ(oracle::unhex(c.digest), oracle::sm3(c.msg));
    }
}

// Lengths around the block and padding boundaries, fed in pieces that
// straddle blocks, against OpenSSL's own SM3.
// Every compression code this processor runs: vector message expansion
// (with and without AVX-512VL) and the portable rounds.
TEST(Sm3, MatchesOpenSslInPieces) {
    // The loop takes the return value as the code now in use, which may be lower than the one
    // asked for. Asking for one less each time visits the codes downwards until 0.
    for (int code = sm::sm3_use_code(2);; code = sm::sm3_use_code(code - 1)) {
        // Padding needs one byte and an 8-byte length, so 55 bytes still fit in one 64-byte block
        // and 56 need a second. 119 and 120 are the same boundary one block later.
        for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
            const Bytes data = random_bytes(len);
            const Bytes want = oracle::sm3(data);
            for (size_t piece : {1, 63, 64, 65}) {
                SCOPED_TRACE(testing::Message()
                             << "code " << code << " len " << len << " piece " << piece);
                EXPECT_EQ(want, ours_in_pieces(data, piece));
            }
            EXPECT_EQ(want, ours_through_evp(data)) << "code " << code;
        }
        if (code == 0) break;
    }
    // The choice outlives this test, so the highest code is selected again for the tests that
    // follow.
    sm::sm3_use_code(2);
}

TEST(Sm3, DigestRecordWorksThroughTheLibrary) {
    const EVP_MD* md = sm::EVP_sm3();
    ASSERT_NE(nullptr, md);
    // Ours is a record of its own, not the library's global EVP_sm3.
    EXPECT_NE(EVP_sm3(), md);
    EXPECT_EQ(sm::EVP_sm3(), md);
    EXPECT_EQ(SM3_DIGEST_LENGTH, EVP_MD_get_size(md));
    EXPECT_EQ(SM3_CBLOCK, EVP_MD_get_block_size(md));
    EXPECT_EQ(NID_sm3, EVP_MD_get_type(md));

    // A context copied mid-stream continues independently.
    const Bytes data = random_bytes(200);
    EVP_MD_CTX* a = EVP_MD_CTX_new();
    EVP_MD_CTX* b = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestInit_ex(a, md, nullptr));
    ASSERT_EQ(1, EVP_DigestUpdate(a, data.data(), 70));
    // After 70 bytes one block has been compressed and 6 bytes wait in the buffer, so the copy
    // must carry both the chaining state and the partial block.
    ASSERT_EQ(1, EVP_MD_CTX_copy_ex(b, a));
    ASSERT_EQ(1, EVP_DigestUpdate(a, data.data() + 70, 130));
    ASSERT_EQ(1, EVP_DigestUpdate(b, "x", 1));
    unsigned char da[32], db[32];
    ASSERT_EQ(1, EVP_DigestFinal_ex(a, da, nullptr));
    ASSERT_EQ(1, EVP_DigestFinal_ex(b, db, nullptr));
    EXPECT_EQ(oracle::sm3(data), Bytes(reinterpret_cast<char*>(da), 32));
    EXPECT_EQ(oracle::sm3(data.substr(0, 70) + "x"), Bytes(reinterpret_cast<char*>(db), 32));
    EVP_MD_CTX_free(a);
    EVP_MD_CTX_free(b);
}

TEST(Sm3, NullArgumentsAreRefused) {
    SM3_CTX ctx;
    unsigned char md[32];
    EXPECT_EQ(0, SM3_Init(nullptr));
    ASSERT_EQ(1, SM3_Init(&ctx));
    EXPECT_EQ(0, SM3_Update(nullptr, md, 1));
    EXPECT_EQ(0, SM3_Update(&ctx, nullptr, 1));
    // A null pointer is accepted when the length is 0, as there is nothing to read.
    EXPECT_EQ(1, SM3_Update(&ctx, nullptr, 0));
    EXPECT_EQ(0, SM3_Final(&ctx, nullptr));
    EXPECT_EQ(0, SM3_Final(nullptr, md));
    // The refused calls left the state alone: still the empty message.
    ASSERT_EQ(1, SM3_Final(&ctx, md));
    EXPECT_EQ(oracle::sm3(""), Bytes(reinterpret_cast<char*>(md), 32));
}

}  // namespace
