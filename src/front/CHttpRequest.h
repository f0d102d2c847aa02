#pragma once
// One HTTP request in the receive buffer: request line, header lines,
// Content-Length, the POST body and the GET parameters. One object serves
// every connection of a process, attached for one request at a time.
#include <map>
#include <string>
#include <vector>

// The header lines of the current request, request line first, without "\r\n".
extern std::vector<std::string> m_vHeader;

// Decimal value of a text of digits (no sign, no check of the characters).
int DecstringToInt(const std::string& text);

class CHttpRequest {
public:
    enum {
        kParsed = 0,
        kNoHeaderEnd = 1,
        kNoHeaderLine = 2,
        kNoFirstBlank = 3,
        kNoSecondBlank = 4,
        kUnsupported = 5
    };

    // Parses the zero-terminated request in `data`.
    int Attach(const char* data);
    // Same, for `len` bytes of which the body may hold zero bytes; a body is
    // never taken from beyond them.
    int Attach(const char* data, size_t len);
    void Dettach();

    std::string QueryRequestPara(const std::string& name) const;
    // Whether the GET target named parameter `name` (even with an empty value).
    bool HasRequestPara(const std::string& name) const { return m_mapGetPara.count(name) != 0; }
    std::string GetRequestMethod() const { return m_strRequestMethod; }
    std::string GetPostContent() const { return m_strPostData; }
    std::string GetContentLengthText() const { return m_strContentLength; }
    // The value of header `name` (compared without regard to case), or empty.
    std::string GetHeader(const std::string& name) const;
    // The web origin of the request: Origin, else the Referer's origin, else "null".
    std::string GetOrigin() const;

    // Fills the GET parameters from the target; 0 no "?", -1 "str" is not
    // JSON (kept), 1 "str" replaced by its decrypted content.
    int ParseRequestUrl(const std::string& target);

private:
    const char* m_pDataPos = nullptr;
    const char* m_pContentPos = nullptr;
    std::string m_strRequestMethod;
    std::string m_strContentLength;
    std::string m_strUrl;
    std::string m_strClientVersion;
    bool m_bConnectionKeepAlive = false;
    std::map<std::string, std::string> m_mapGetPara;
    std::string m_strPostData;
};

// True when `name` may stand before the reply of a GET request: a
// JavaScript name path (identifiers of [A-Za-z_$][A-Za-z0-9_$]* joined by
// dots, as jQuery's "jQuery123_456" or "app.cb"), at most 128 characters.
// Anything else could run as script in the page and is refused.
bool IsCallbackName(const std::string& name);
