#pragma once
// One HTTP/1.1 request as a value, and the incremental parser that frames it
// in a connection's own read buffer (RFC 9112): the request line, header
// fields with case-insensitive names and optional whitespace around their
// values, and a body of exactly Content-Length bytes.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct HttpRequest {
    std::string method;   // "GET", "POST", ... as sent
    std::string target;   // the request target, not decoded
    std::string version;  // "HTTP/1.1"
    // Header fields in the order sent: the name as sent, the value without
    // the whitespace around it.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first field named `name` (any case), or empty.
    std::string Header(const std::string& name) const;
    // How many fields are named `name` (any case).
    size_t HeaderCount(const std::string& name) const;
    // Overwrites the body and the target, which may hold a command, and
    // frees them.
    void Wipe();
};

// Overwrites every byte `text` holds (its whole allocation, where earlier
// contents may linger past its end) and frees it.
void WipeString(std::string& text);

class HttpRequestParser {
public:
    enum class State { Partial, Complete, Refused };

    // A request and its body may take at most `limit` bytes of the buffer.
    explicit HttpRequestParser(size_t limit) : m_limit(limit) {}

    // Looks at `buffer`, the bytes read so far on one connection (it only
    // grows between calls), and says whether they hold a whole request, need
    // more, or can never be one. The header section is read once, when its
    // end has come in; later calls only count the body's bytes.
    State Parse(const std::string& buffer);
    // The request, once Parse said Complete.
    HttpRequest& Request() { return m_request; }
    // Why Parse said Refused, in plain words for the log.
    const std::string& Reason() const { return m_reason; }

private:
    State Refuse(const char* reason);
    // Reads the request line and header fields of buffer[0, end).
    State ParseHead(const std::string& buffer, size_t end);

    size_t m_limit;
    State m_state = State::Partial;
    size_t m_scanned = 0;  // where the search for the header end goes on
    bool m_headRead = false;
    size_t m_bodyStart = 0;
    size_t m_bodyLength = 0;
    HttpRequest m_request;
    std::string m_reason;
};
