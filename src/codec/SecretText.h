#pragma once
// SecretText: a PIN held in a fixed buffer that is wiped when it is replaced
// or goes away. It never moves on the heap, so no copy of it is left behind.
#include <cstddef>

class SecretText {
public:
    static constexpr size_t kMax = 256;  // bytes; longer input is refused

    SecretText() = default;
    ~SecretText() { wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    // Replaces the text; false (and empty) when it is longer than kMax.
    bool assign(const char* text, size_t len);
    // Appends one byte; false when full.
    bool push(char c);
    void wipe();

    const char* c_str() const { return m_buf; }
    size_t size() const { return m_len; }
    bool empty() const { return m_len == 0; }

private:
    char m_buf[kMax + 1] = {0};
    size_t m_len = 0;
};
