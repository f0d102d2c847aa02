// The distribution code of the version reply, read once from os-release.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "protocol/SealgateEntry.h"

namespace {
// The value of `key` in os-release text: the rest of its line, without the
// quotes around it and with backslash escapes undone.
bool osReleaseValue(const std::string& text, const std::string& key, std::string& out) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The "=" is part of the comparison, so "ID" does not match an "ID_LIKE=" line. The first
        // matching line wins, even with an empty value.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.pop_back();
        out.clear();
        char quote = !value.empty() && (value[0] == '"' || value[0] == '\'') ? value[0] : 0;
        for (size_t i = quote ? 1 : 0; i < value.size(); ++i) {
            if (quote && value[i] == quote) break;
            // Inside single quotes a backslash is an ordinary character; elsewhere it is skipped
            // and the next one taken literally, so an escaped quote does not end the value.
            if (value[i] == '\\' && quote != '\'' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return true;
    }
    return false;
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

// Appends the command's output to the text already in `result`, which must be zero-terminated and
// have room for 1024 bytes. Output past 1023 characters is cut.
int executeCMD(const char* cmd, char* result) {
    char command[1024] = {0};
    std::strncpy(command, cmd, sizeof command - 1);
    FILE* pipe = popen(command, "r");
    if (!pipe) return 0;
    char line[1024];
    size_t held = std::strlen(result);
    while (held < 1023 && std::fgets(line, sizeof line, pipe)) {
        size_t n = std::strlen(line);
        // With 1000 characters held, a line of 50 gives only its first 23, leaving one byte for
        // the terminator.
        if (n > 1023 - held) n = 1023 - held;
        std::memcpy(result + held, line, n);
        held += n;
        result[held] = '\0';
    }
    return pclose(pipe);
}

std::string distributionCode(const std::string& distributorLine) {
    std::string out = distributorLine;
    if (out.empty()) return std::string();
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.find("uos") != std::string::npos) return " 1";
    // Must come before the "kylin" test, since "neokylin" contains that word too.
    if (out.find("neokylin") != std::string::npos) return " 3";
    if (out.find("kylin") != std::string::npos) return " 2";
    return std::string();
}

// Tries the keys in order until one yields a code. `found` becomes true at the first non-empty
// value, known or not, so the caller can tell an unlisted distribution from a text without usable
// keys.
std::string distributionCodeOfOsRelease(const std::string& osRelease, bool& found) {
    found = false;
    for (const char* key : {"ID", "ID_LIKE", "NAME"}) {
        std::string value;
        if (!osReleaseValue(osRelease, key, value) || value.empty()) continue;
        found = true;
        std::string code = distributionCode(value);
        if (!code.empty()) return code;
    }
    return std::string();
}

// The result is worked out by the first caller; threads arriving meanwhile wait in call_once and
// then read the same string.
std::string getosname() {
    static std::once_flag once;
    static std::string code;
    std::call_once(once, [] {
        bool found = false;
        code = distributionCodeOfOsRelease(readFile("/etc/os-release"), found);
        if (!found) code = distributionCodeOfOsRelease(readFile("/usr/lib/os-release"), found);
        // A readable but unlisted distribution ends here with an empty code; lsb_release runs only
        // when neither file named one.
        if (found) return;
        // Zeroed because executeCMD starts writing at the end of the string it finds here.
        char buf[1024] = {0};
        executeCMD("lsb_release -si 2>/dev/null", buf);
        code = distributionCode(buf);
    });
    return code;
}
