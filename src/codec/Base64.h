#pragma once
// Base64 without line breaks, the form every JSON member carries bytes in.
#include <string>

class Base64 {
public:
    // Standard alphabet, "=" padding, no line breaks; empty in, empty out.
    static std::string encode64(const std::string& bytes);
    // Lenient decoder: stops at the first "=" of a group, accepts missing
    // padding, and never fails (characters outside the alphabet count as -1).
    static std::string decode64(const std::string& text);
};
