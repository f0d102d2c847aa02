#include <gtest/gtest.h>

#include "Crypto.h"
#include "codec/Base64.h"
#include "front/CHttpRequestAuthenticator.h"
#include "front/CHttpUrl.h"
#include "front/PageRequest.h"

namespace {
const std::string kKey = "0123456789abcdefghijABCDEFGHIJ!?";
const std::string kMask = std::string(
    "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF\x01"
    "\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x20",
    32);
const RequestSecrets kSecrets{kKey, kMask};

// The sender, written straight from the steps the pages' script follows,
// on the crypto library rather than on the service's helpers.
std::string ecb(const std::string& in, const std::string& key, bool enc) {
    return testsupport::aes256Ecb(in, key, enc);
}

struct Form {
    std::string rankey, datab, datac;
};

Form send(const std::string& rankey, std::string command, const std::string& key = kKey,
          const std::string& mask = kMask) {
    std::string proof = Base64::encode64(ecb(rankey, key, false).substr(0, 32)).substr(0, 32);
    std::string msgKey(32, '\0');
    for (size_t i = 0; i < 32; ++i) msgKey[i] = static_cast<char>(rankey[i] ^ mask[i]);
    command.resize((command.size() + 15) / 16 * 16, '\0');
    return {rankey, Base64::encode64(ecb(rankey, proof, true)),
            Base64::encode64(ecb(command, msgKey, true))};
}

int decrypt(const Form& f, std::string& out) {
    CHttpRequestAuthenticator a(kSecrets);
    a.InitAuthenticaor(f.rankey, f.datab, f.datac);
    return a.Decrypt(out);
}
}  // namespace

TEST(Authenticator, DecryptsWhatTheSenderBuilt) {
    const std::string command = R"({"interfacetype":1,"id":"7"})";
    std::string out;
    EXPECT_EQ(decrypt(send(std::string(32, 'r'), command), out), 0);
    EXPECT_EQ(out.substr(0, command.size()), command);
    EXPECT_EQ(out.size(), 32u);  // the sender's fill bytes stay
    // 48-character rankey: proof over all 48, keys from the first 32.
    std::string rk48 = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL";
    EXPECT_EQ(decrypt(send(rk48, command), out), 0);
    EXPECT_EQ(out.substr(0, command.size()), command);
    // The service's own builder agrees with the sender.
    std::string b, c;
    CHttpRequestAuthenticator::BuildRequest(kSecrets, rk48, command, b, c);
    EXPECT_EQ(decrypt({rk48, b, c}, out), 0);
}

TEST(Authenticator, Refusals) {
    const std::string command = R"({"interfacetype":1})";
    std::string rk(32, 'q'), out = "stale";
    EXPECT_EQ(decrypt({"", "", ""}, out), 1);
    EXPECT_EQ(out, "");
    Form wrongKey = send(rk, command, std::string(32, 'X'));
    EXPECT_EQ(decrypt(wrongKey, out), 2);
    Form tampered = send(rk, command);
    tampered.datab[0] = tampered.datab[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decrypt(tampered, out), 2);
    // Not a multiple of 16: the proof cannot match.
    std::string rk40(40, 'w');
    EXPECT_EQ(decrypt(send(rk40, command), out), 2);
    // Shorter than 32 characters: refused, nothing read past its end.
    EXPECT_EQ(decrypt({"short", "AAAA", "AAAA"}, out), 2);
    EXPECT_EQ(decrypt({std::string(16, 'z'), "AAAA", "AAAA"}, out), 2);
    // A wrong mask decrypts to bytes that are not the command.
    Form wrongMask = send(rk, command, kKey, std::string(32, '\x5A'));
    EXPECT_EQ(decrypt(wrongMask, out), 0);
    EXPECT_NE(out.substr(0, command.size()), command);
}

TEST(Authenticator, MissingLastBlockDecryptsTheCompleteBlocks) {
    std::string command = std::string(40, 'x');
    Form f = send(std::string(32, 'm'), command);
    std::string raw = Base64::decode64(f.datac);
    f.datac = Base64::encode64(raw.substr(0, 32));
    std::string out;
    EXPECT_EQ(decrypt(f, out), 0);
    EXPECT_EQ(out, std::string(32, 'x'));
}

TEST(Authenticator, GetParameterCarriesTheDecryptedCommand) {
    const std::string command = R"({"interfacetype":1})";
    Form f = send(std::string(32, 'g'), command);
    std::string json = R"({"rankey":")" + f.rankey + R"(","datab":")" + f.datab + R"(","datac":")" +
                       f.datac + R"("})";
    GetParameters parameters(kSecrets);
    ASSERT_EQ(parameters.Parse("/?jsoncallback=cb&str=" + CHttpUrl().EncodeUrl(json)), 1);
    EXPECT_EQ(parameters.Get("str").substr(0, command.size()), command);
    // Members that are not texts count as empty.
    GetParameters other(kSecrets);
    ASSERT_EQ(other.Parse("/?str=" + CHttpUrl().EncodeUrl(R"({"rankey":5,"datab":"","datac":""})")),
              1);
    EXPECT_EQ(other.Get("str"), "");
}
