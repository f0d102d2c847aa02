/*
 * Wraps the crypto library's one-shot Base64 block calls and its AES-ECB cipher behind string
 * functions. Both AES entry points run through aesEcb and differ only in the direction flag.
 * Failures come back as an empty string, which is also the answer to empty input, so a caller
 * cannot tell the two apart.
 */
#include "codec/OpensslHelper.h"

#include "codec/OsslPtr.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

std::string OpensslHelper::Base64Encode(const std::string& bytes) {
    if (bytes.empty()) return std::string();
    // The extra byte is for the terminating NUL that EVP_EncodeBlock writes after the text.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), n < 0 ? 0 : static_cast<size_t>(n));
}

std::string OpensslHelper::Base64Decode(const std::string& text) {
    if (text.empty()) return std::string();
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::string();
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields n = 3, and taking off the two
    // "=" leaves the one real byte.
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    size_t len = static_cast<size_t>(n);
    len = pad > len ? 0 : len - pad;
    return std::string(reinterpret_cast<char*>(out.data()), len);
}

namespace {
const EVP_CIPHER* ecbCipher(int bits) {
    switch (bits) {
        case 128: return EVP_aes_128_ecb();
        case 192: return EVP_aes_192_ecb();
        case 256: return EVP_aes_256_ecb();
        default: return nullptr;
    }
}

std::string aesEcb(const std::string& data, const std::string& key, int bits, int enc) {
    const EVP_CIPHER* cipher = ecbCipher(bits);
    // The cipher reads bits/8 key bytes from a bare pointer, so a shorter key must be turned away
    // before the init call.
    if (!cipher || key.size() < static_cast<size_t>(bits / 8)) return std::string();
    size_t len = data.size() / 16 * 16;
    if (len == 0) return std::string();
    OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), nullptr, enc) != 1)
        return std::string();
    // With padding on, decryption would hold back the last block for a final call. Off, the update
    // call delivers all len bytes, and out is exactly large enough.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(len, '\0');
    int outl = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &outl,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(len)) != 1)
        return std::string();
    out.resize(static_cast<size_t>(outl));
    return out;
}
}  // namespace

std::string OpensslHelper::AesDecrypt(const std::string& data, const std::string& key, int bits) {
    return aesEcb(data, key, bits, 0);
}

std::string OpensslHelper::AesEncrypt(const std::string& data, const std::string& key, int bits) {
    return aesEcb(data, key, bits, 1);
}
