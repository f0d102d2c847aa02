/*
 * Fills and clears the fixed PIN buffer, keeping a NUL after the last byte so that c_str() stays
 * valid.
 */
#include "codec/SecretText.h"

#include <openssl/crypto.h>

#include <cstring>

bool SecretText::assign(const char* text, size_t len) {
    // Runs before the copy, so text must not point into m_buf.
    wipe();
    if (len > kMax) return false;
    std::memcpy(m_buf, text, len);
    m_len = len;
    m_buf[len] = '\0';
    return true;
}

bool SecretText::push(char c) {
    if (m_len >= kMax) return false;
    m_buf[m_len++] = c;
    m_buf[m_len] = '\0';
    return true;
}

void SecretText::wipe() {
    OPENSSL_cleanse(m_buf, sizeof m_buf);
    m_len = 0;
}
