#pragma once
// The token host's messages: a 4-byte big-endian length, then that many bytes
// of fields written one after another by MessageWriter and read back in the
// same order by MessageReader. One request, one reply; nothing else crosses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest message either side sends or accepts: a page's request is at
// most 1 MiB, and a certificate list of a full token stays far below this.
constexpr size_t kMaxHostMessage = 16u << 20;

class MessageWriter {
public:
    MessageWriter() { m_buf.reserve(512); }
    void U8(uint8_t v) { m_buf.push_back(static_cast<char>(v)); }
    void U32(uint32_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bool(bool v) { U8(v ? 1 : 0); }
    void Bytes(const char* data, size_t len);
    void Bytes(const std::string& v) { Bytes(v.data(), v.size()); }
    void Strings(const std::vector<std::string>& v);

    std::string& Buffer() { return m_buf; }

private:
    std::string m_buf;
};

// Reads fields in order; a field that runs past the end marks the reader
// failed and reads as zero or empty, so a decoder checks Done() once at the end.
class MessageReader {
public:
    explicit MessageReader(const std::string& buf) : m_buf(buf) {}
    uint8_t U8();
    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    bool Bool() { return U8() != 0; }
    std::string Bytes();
    // A field in place, for texts that must not be copied (a PIN).
    bool BytesView(const char*& data, size_t& len);
    std::vector<std::string> Strings();
    // True when every field was there and nothing is left over.
    bool Done() const { return !m_failed && m_pos == m_buf.size(); }
    bool Failed() const { return m_failed; }

private:
    bool take(size_t n);
    const std::string& m_buf;
    size_t m_pos = 0;
    bool m_failed = false;
};

enum class TransferStatus : uint8_t {
    Ok,
    Closed,    // the other end went away (end of file, reset, closed descriptor)
    TimedOut,  // the deadline passed first
    TooLarge,  // a length past kMaxHostMessage (nothing more is read)
};

// Sends one message. `timeoutMs` < 0 waits for ever.
TransferStatus SendHostMessage(int fd, const std::string& payload, int timeoutMs);
// Receives one message into `payload` (replacing it). `timeoutMs` < 0 waits
// for ever; the deadline covers the whole message.
TransferStatus ReceiveHostMessage(int fd, std::string& payload, int timeoutMs);

// Overwrites a buffer that held a secret (a PIN) before it is freed.
void WipeMessage(std::string& buf);
