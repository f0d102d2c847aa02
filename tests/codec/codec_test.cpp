/*
 * Checks the codec helpers by round trips, fixed byte vectors and comparison with independent
 * results. The Base64 tests set two encoders and two decoders against each other and against
 * OpenSSL, then pin where the decoders part ways on malformed text. The remaining tests cover hex,
 * PEM line breaking, code page conversion and AES on whole blocks. Only the code page tests depend
 * on state that outlasts a call, so their fixture resets it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "codec/Base64.h"
#include "codec/CodePage.h"
#include "codec/HexCode.h"
#include "codec/OpensslHelper.h"

namespace {
// Builds the string from a list of values, so zero bytes count; a plain literal converted to
// std::string would end at the first one.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// Independent oracle: the crypto library's block encoder.
std::string opensslEncode(const std::string& in) {
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 4 bytes give 4 * 2 + 1 = 9. The returned count leaves the NUL out, so the resize
    // below drops it.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
}  // namespace

TEST(Base64, RoundTripsAgainstTheCryptoLibrary) {
    std::mt19937 rng(7);
    // Lengths 0 to 69 meet every remainder modulo 3, hence every padding form, and pass 48 bytes,
    // where a line-wrapping encoder would insert a break.
    for (size_t len = 0; len < 70; ++len) {
        std::string in(len, '\0');
        for (char& c : in) c = static_cast<char>(rng());
        std::string enc = Base64::encode64(in);
        EXPECT_EQ(enc, opensslEncode(in)) << len;
        EXPECT_EQ(Base64::decode64(enc), in) << len;
        EXPECT_EQ(OpensslHelper::Base64Encode(in), enc) << len;
        EXPECT_EQ(OpensslHelper::Base64Decode(enc), in) << len;
        EXPECT_EQ(ICodec::encode(in), enc);
    }
}

TEST(Base64, TheTwoDecodersDifferOnSloppyInput) {
    // Unpadded: the lenient decoder accepts it, the block decoder does not.
    EXPECT_EQ(Base64::decode64("YWI"), "ab");
    EXPECT_EQ(OpensslHelper::Base64Decode("YWI"), "");
    EXPECT_EQ(OpensslHelper::Base64Decode("YWI="), "ab");
    // A line feed in the middle: empty from the block decoder, wrong bytes
    // (but bytes) from the lenient one.
    EXPECT_EQ(OpensslHelper::Base64Decode("YWJj\nZGVm"), "");
    std::string lenient = Base64::decode64("YWJj\nZGVm");
    EXPECT_EQ(lenient.substr(0, 3), "abc");
    EXPECT_NE(lenient.substr(3), "def");
    // The lenient decoder stops at the first pad character.
    EXPECT_EQ(Base64::decode64("YQ==YWJj"), "a");
    EXPECT_EQ(Base64::decode64(""), "");
    EXPECT_EQ(OpensslHelper::Base64Decode(""), "");
}

TEST(HexCode, EncodesAndDecodes) {
    EXPECT_EQ(HexCode::encode(bytes({0x0A, 0xFF}), false), "0aff");
    EXPECT_EQ(HexCode::encode(bytes({0x0A, 0xFF}), true), "0AFF");
    // An odd last digit is dropped: "0aF" yields the single byte 0x0A.
    EXPECT_EQ(HexCode::decode("0aF"), bytes({0x0A}));
    EXPECT_EQ(HexCode::decode("00fFa5"), bytes({0x00, 0xFF, 0xA5}));
    EXPECT_EQ(HexCode::decode(""), "");
    // A character that is no hex digit comes back unchanged, not as an error.
    EXPECT_EQ(HexCode::hex2val('z'), 'z');
}

TEST(PemEncode, BreaksLinesAt64) {
    std::string der(48, 'x');  // exactly 64 Base64 characters
    std::string pem = ICodec::pemencode(der, "CERTIFICATE");
    // A body that exactly fills one line gets a single line feed before the END marker, with no
    // empty line.
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + Base64::encode64(der) +
                       "\n-----END CERTIFICATE-----");
    // 60 bytes encode to 80 characters, split as 64 and 16.
    std::string longer = ICodec::pemencode(std::string(60, 'y'), "X");
    std::string b64 = Base64::encode64(std::string(60, 'y'));
    EXPECT_EQ(longer, "-----BEGIN X-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64) +
                          "\n-----END X-----");
}

class CodePageTest : public ::testing::Test {
protected:
    // The selected page persists across calls, so each test hands back 65001 even after a failed
    // assertion.
    void TearDown() override { CodePage::Set(65001); }
};

TEST_F(CodePageTest, ConvertsNamesForEachCodePage) {
    const std::string zhong = "\xE4\xB8\xAD";  // U+4E2D, GB2312 D6 D0
    CodePage::Set(65001);
    EXPECT_EQ(CodePage::GetTranslate("AB" + zhong), "AB" + zhong);
    CodePage::Set(936);  // only 963 selects GB2312
    EXPECT_EQ(CodePage::GetTranslate(zhong), zhong);
    CodePage::Set(963);
    EXPECT_EQ(CodePage::GetTranslate("A" + zhong), "A\xD6\xD0");
    EXPECT_EQ(CodePage::GetTranslate("\xF0\x9F\x98\x80"), "");  // no GB2312 form
    EXPECT_EQ(CodePage::GetTranslate(""), "");
    CodePage::Set(0);
    // Page 0 gives two bytes per character, low byte first and without a byte order mark.
    EXPECT_EQ(CodePage::GetTranslate("AB"), bytes({0x41, 0, 0x42, 0}));
    EXPECT_EQ(CodePage::GetTranslate(zhong), bytes({0x2D, 0x4E}));
    // Beyond U+FFFF only the low 16 bits survive.
    EXPECT_EQ(CodePage::GetTranslate("\xF0\x9F\x98\x80"), bytes({0x00, 0xF6}));
    CodePage::Set(-5);
    // A lead byte with no continuation byte after it.
    EXPECT_THROW(CodePage::GetTranslate("\xC3"), ICodec::conversion_error);
    EXPECT_THROW(CodePage::GetTranslate("\xC0\x80"), ICodec::conversion_error);  // overlong
}

TEST(AesEcb, DecryptsCompleteBlocksOnly) {
    std::string key(32, 'k');
    std::string plain = "0123456789abcdef0123456789ABCDEF";
    std::string enc = OpensslHelper::AesEncrypt(plain, key, 256);
    ASSERT_EQ(enc.size(), 32u);
    EXPECT_EQ(OpensslHelper::AesDecrypt(enc, key, 256), plain);
    EXPECT_EQ(OpensslHelper::AesDecrypt(enc + "tail", key, 256), plain);
    // 20 bytes hold one full 16-byte block; the 4 left over are ignored.
    EXPECT_EQ(OpensslHelper::AesDecrypt(enc.substr(0, 20), key, 256), plain.substr(0, 16));
    EXPECT_EQ(OpensslHelper::AesDecrypt("short", key, 256), "");
    EXPECT_EQ(OpensslHelper::AesDecrypt(enc, "too short", 256), "");
}
