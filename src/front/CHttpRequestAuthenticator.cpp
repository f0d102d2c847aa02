/*
 * Checks that a request was made with the shared secrets before opening its command.
 * InitAuthenticaor must come first: it derives two keys from rankey, one by decryption and one by
 * XOR. Decrypt opens the proof with the first and goes on to the command only when rankey comes
 * back. BuildRequest uses the same two derivations in the other direction, so a change to either
 * affects both sides.
 */
#include "front/CHttpRequestAuthenticator.h"

#include "codec/OpensslHelper.h"

namespace {
// Proof key text: Base64 of the first 32 bytes of rankey decrypted under the
// request key. Empty when rankey is shorter than 32 bytes.
std::string proofKeyText(const RequestSecrets& secrets, const std::string& rankey) {
    if (rankey.size() < 32) return std::string();
    std::string plain = OpensslHelper::AesDecrypt(rankey, secrets.key, 256);
    if (plain.size() > 32) plain.resize(32);
    return OpensslHelper::Base64Encode(plain);
}

// Message key: rankey XOR the request mask, byte by byte.
std::string messageKey(const RequestSecrets& secrets, const std::string& rankey) {
    // The loop below reads 32 bytes of both strings, so a shorter one gives an empty key, which
    // Decrypt refuses.
    if (rankey.size() < 32 || secrets.mask.size() < 32) return std::string();
    std::string key(32, '\0');
    // For example, rankey byte 0x41 with mask byte 0x0F gives key byte 0x4E.
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<char>(rankey[i] ^ secrets.mask[i]);
    return key;
}
}  // namespace

void CHttpRequestAuthenticator::InitAuthenticaor(const std::string& rankey,
                                                 const std::string& datab,
                                                 const std::string& datac) {
    m_strRandom = rankey;
    m_strDataB = OpensslHelper::Base64Decode(datab);
    m_strEncryptedMsg = OpensslHelper::Base64Decode(datac);
    m_aeskeyC = messageKey(m_secrets, rankey);
    m_aeskeyB = proofKeyText(m_secrets, rankey);
}

int CHttpRequestAuthenticator::Decrypt(std::string& result) {
    result.clear();
    // An empty rankey counts as not initialized, as does the state after ResetAuthenticaor.
    if (m_strRandom.empty()) return authenticator_not_initialized;
    // A rankey shorter than 32 characters cannot give either key.
    if (m_aeskeyB.size() < 32 || m_aeskeyC.size() != 32)
        return authenticator_vertification_not_passed;
    std::string proof = OpensslHelper::AesDecrypt(m_strDataB, m_aeskeyB.substr(0, 32), 256);
    // The proof must equal rankey in length and in every byte; until then the command stays
    // encrypted and result stays empty.
    if (proof != m_strRandom) return authenticator_vertification_not_passed;
    result = OpensslHelper::AesDecrypt(m_strEncryptedMsg, m_aeskeyC, 256);
    return authenticator_success;
}

void CHttpRequestAuthenticator::ResetAuthenticaor() {
    m_strRandom.clear();
    m_strDataB.clear();
    m_strEncryptedMsg.clear();
}

void CHttpRequestAuthenticator::BuildRequest(const RequestSecrets& secrets,
                                             const std::string& rankey, const std::string& command,
                                             std::string& datab, std::string& datac) {
    std::string proofKey = proofKeyText(secrets, rankey).substr(0, 32);
    datab = OpensslHelper::Base64Encode(OpensslHelper::AesEncrypt(rankey, proofKey, 256));
    std::string filled = command;
    // Rounds up to whole 16-byte blocks: 20 bytes become 35 / 16 * 16 = 32, while 32 bytes stay
    // 32.
    filled.resize((filled.size() + 15) / 16 * 16, '\0');
    datac = OpensslHelper::Base64Encode(
        OpensslHelper::AesEncrypt(filled, messageKey(secrets, rankey), 256));
}
