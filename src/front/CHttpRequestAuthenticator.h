#pragma once
// Checks and decrypts the encrypted command of a GET request:
// {"rankey": random key, "datab": proof, "datac": encrypted command}.
#include <string>

// The secrets shared with the pages' script (request.key and request.mask):
// the request key (32 bytes, an AES-256 key) and the request mask (32 bytes).
struct RequestSecrets {
    std::string key;
    std::string mask;
};

class CHttpRequestAuthenticator {
public:
    enum errorcode {
        authenticator_success = 0,
        authenticator_not_initialized = 1,
        authenticator_vertification_not_passed = 2,
        authenticator_decryption_error = 3,
    };

    // Checks requests made with `secrets`, which must outlive this object.
    explicit CHttpRequestAuthenticator(const RequestSecrets& secrets) : m_secrets(secrets) {}

    void InitAuthenticaor(const std::string& rankey, const std::string& datab,
                          const std::string& datac);
    // On success `result` holds the plain command bytes; otherwise it is empty.
    int Decrypt(std::string& result);
    void ResetAuthenticaor();

    // What the pages' script does: builds "datab" and "datac" (Base64) for a
    // given rankey and command text under `secrets`, filling the command with
    // zero bytes up to a block boundary.
    static void BuildRequest(const RequestSecrets& secrets, const std::string& rankey,
                             const std::string& command, std::string& datab, std::string& datac);

private:
    const RequestSecrets& m_secrets;
    std::string m_strRandom;
    std::string m_strDataB;
    std::string m_strEncryptedMsg;
    std::string m_aeskeyB;
    std::string m_aeskeyC;
};
