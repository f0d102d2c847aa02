#pragma once
// Checks and decrypts the encrypted command of a GET request:
// {"rankey": random key, "datab": proof, "datac": encrypted command}.
#include <string>

class CHttpRequestAuthenticator {
public:
    enum errorcode {
        authenticator_success = 0,
        authenticator_not_initialized = 1,
        authenticator_vertification_not_passed = 2,
        authenticator_decryption_error = 3,
    };

    // The secrets shared with the pages' script: the request key (32 bytes,
    // an AES-256 key) and the request mask (32 bytes). Set once at start-up.
    static void SetRequestSecrets(const std::string& key, const std::string& mask);
    static const std::string& RequestKey();
    static const std::string& RequestMask();

    void InitAuthenticaor(const std::string& rankey, const std::string& datab,
                          const std::string& datac);
    // On success `result` holds the plain command bytes; otherwise it is empty.
    int Decrypt(std::string& result);
    void ResetAuthenticaor();

    // What the pages' script does: builds "datab" and "datac" (Base64) for a
    // given rankey and command text, filling the command with zero bytes up
    // to a block boundary.
    static void BuildRequest(const std::string& rankey, const std::string& command,
                             std::string& datab, std::string& datac);

private:
    std::string m_strRandom;
    std::string m_strDataB;
    std::string m_strEncryptedMsg;
    std::string m_aeskeyB;
    std::string m_aeskeyC;
};
