#pragma once
#include <string>

class CUrl {
public:
    virtual ~CUrl() = default;
    virtual std::string EncodeUrl(const std::string& text) = 0;
    virtual std::string DecodeUrl(const std::string& text) = 0;
};

class CHttpUrl : public CUrl {
public:
    // Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ (upper-case digits).
    std::string EncodeUrl(const std::string& text) override;
    // Percent-decoding up to the first zero byte: "%" and two upper-case hex
    // digits give that byte, "+" a blank; "%" before anything else is dropped,
    // a final "%" is kept.
    std::string DecodeUrl(const std::string& text) override;
};
