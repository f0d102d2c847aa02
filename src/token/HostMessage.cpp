/*
 * Packs fields into a byte string, unpacks them again, and carries one length-prefixed message at
 * a time over a socket. The writer only appends, while the reader moves a position through a
 * string it refers to but does not own, so that string must outlive it. Sending and receiving both
 * fix one absolute deadline, then alternate poll with non-blocking socket calls until the header
 * and then the payload are through. A timeout or closure can strike mid-message, leaving the
 * stream off a message boundary.
 */
#include "token/HostMessage.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

void MessageWriter::U32(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    m_buf.append(b, 4);
}

void MessageWriter::Bytes(const char* data, size_t len) {
    U32(static_cast<uint32_t>(len));
    m_buf.append(data, len);
}

void MessageWriter::Strings(const std::vector<std::string>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (const auto& s : v) Bytes(s);
}

// Checks without advancing; callers move m_pos themselves. Comparing with the remainder avoids
// overflow in m_pos + n, and a failure sticks, so even take(0) fails afterwards.
bool MessageReader::take(size_t n) {
    if (m_failed || m_buf.size() - m_pos < n) {
        m_failed = true;
        return false;
    }
    return true;
}

uint8_t MessageReader::U8() {
    if (!take(1)) return 0;
    return static_cast<uint8_t>(m_buf[m_pos++]);
}

uint32_t MessageReader::U32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(m_buf[m_pos++]);
    return v;
}

bool MessageReader::BytesView(const char*& data, size_t& len) {
    // If the length itself is cut short, U32 gives 0 and the sticky flag still makes take fail. On
    // success data points into the reader's string; on failure it is left as it was.
    len = U32();
    if (!take(len)) {
        len = 0;
        return false;
    }
    data = m_buf.data() + m_pos;
    m_pos += len;
    return true;
}

std::string MessageReader::Bytes() {
    const char* data = nullptr;
    size_t len = 0;
    return BytesView(data, len) ? std::string(data, len) : std::string();
}

std::vector<std::string> MessageReader::Strings() {
    std::vector<std::string> out;
    // With 11 bytes left, a count of 3 is refused because it needs 12, before any entry is built.
    const uint32_t count = U32();
    // Each entry takes at least its 4-byte length: a count past that is a lie.
    if (!take(static_cast<size_t>(count) * 4)) return out;
    for (uint32_t i = 0; i < count && !m_failed; ++i) out.push_back(Bytes());
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline` (-1: none), at least 0.
int remainingMs(bool timed, Clock::time_point deadline) {
    // A negative timeout makes poll wait without limit.
    if (!timed) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; Ok, TimedOut or Closed.
TransferStatus waitReady(int fd, short events, bool timed, Clock::time_point deadline) {
    for (;;) {
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, remainingMs(timed, deadline));
        // The remaining time is worked out again on each pass, so signals cannot stretch the
        // deadline.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return TransferStatus::Closed;
        if (r == 0) return TransferStatus::TimedOut;
        if (p.revents & POLLNVAL) return TransferStatus::Closed;
        return TransferStatus::Ok;  // readable, writable, or an error the next call reports
    }
}

TransferStatus sendAll(int fd, const char* data, size_t len, bool timed,
                       Clock::time_point deadline) {
    while (len > 0) {
        TransferStatus st = waitReady(fd, POLLOUT, timed, deadline);
        if (st != TransferStatus::Ok) return st;
        // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE; MSG_DONTWAIT
        // stops a blocking socket from outlasting the deadline.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return TransferStatus::Closed;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return TransferStatus::Ok;
}

TransferStatus receiveAll(int fd, char* data, size_t len, bool timed, Clock::time_point deadline) {
    while (len > 0) {
        TransferStatus st = waitReady(fd, POLLIN, timed, deadline);
        if (st != TransferStatus::Ok) return st;
        ssize_t n = recv(fd, data, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // As len is above zero here, 0 from a stream socket means end of file.
        if (n <= 0) return TransferStatus::Closed;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return TransferStatus::Ok;
}

}  // namespace

TransferStatus SendHostMessage(int fd, const std::string& payload, int timeoutMs) {
    if (payload.size() > kMaxHostMessage) return TransferStatus::TooLarge;
    const bool timed = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timed ? timeoutMs : 0);
    const uint32_t n = static_cast<uint32_t>(payload.size());
    const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
    TransferStatus st = sendAll(fd, head, 4, timed, deadline);
    if (st != TransferStatus::Ok) return st;
    return sendAll(fd, payload.data(), payload.size(), timed, deadline);
}

TransferStatus ReceiveHostMessage(int fd, std::string& payload, int timeoutMs) {
    const bool timed = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timed ? timeoutMs : 0);
    unsigned char head[4];
    TransferStatus st = receiveAll(fd, reinterpret_cast<char*>(head), 4, timed, deadline);
    if (st != TransferStatus::Ok) return st;
    // Unsigned bytes avoid sign extension: 00 01 02 00 gives 65536 + 512 = 66048.
    const size_t n = (static_cast<size_t>(head[0]) << 24) | (static_cast<size_t>(head[1]) << 16) |
                     (static_cast<size_t>(head[2]) << 8) | head[3];
    // Tested before the buffer is sized, so the peer's length cannot force a huge allocation.
    if (n > kMaxHostMessage) return TransferStatus::TooLarge;
    payload.assign(n, '\0');
    return receiveAll(fd, &payload[0], n, timed, deadline);
}

void WipeMessage(std::string& buf) {
    // OPENSSL_cleanse is not optimised away as a plain memset might be, and must precede clear(),
    // which sets the size to 0.
    if (!buf.empty()) OPENSSL_cleanse(&buf[0], buf.size());
    buf.clear();
}
