#pragma once
// Helpers on the crypto library: its Base64 block codec and AES-ECB.
#include <string>

class OpensslHelper {
public:
    // One Base64 block without line breaks.
    static std::string Base64Encode(const std::string& bytes);
    // Strict block decoder: empty result for malformed input or a length
    // that is not a multiple of four; padding bytes are removed.
    static std::string Base64Decode(const std::string& text);
    // AES-ECB decryption of every complete 16-byte block with the first
    // bits/8 bytes of key; no padding removed, a partial block dropped.
    // Empty when the key is shorter than bits/8 bytes.
    static std::string AesDecrypt(const std::string& data, const std::string& key, int bits);
    // The sender's counterpart, for tests and tools: ECB over complete blocks.
    static std::string AesEncrypt(const std::string& data, const std::string& key, int bits);
};
