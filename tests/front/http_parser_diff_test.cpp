// Our request parser beside Debian's http-parser on the fuzz corpus of the
// HTTP request and simple variations of each input: whatever ours accepts,
// http-parser accepts as the same method, target, header fields and body,
// and nothing http-parser refuses is accepted by ours.
#include <http_parser.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "front/HttpRequest.h"

namespace {
struct Reading {
    bool error = false;
    bool complete = false;
    bool unknownMethod = false;
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool inValue = false;
};

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

Reading& readingOf(http_parser* p) { return *static_cast<Reading*>(p->data); }

// http-parser's reading of `raw`, up to the end of the first request.
Reading referenceRead(const std::string& raw) {
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = [](http_parser* p, const char* at, size_t n) {
        readingOf(p).url.append(at, n);
        return 0;
    };
    settings.on_header_field = [](http_parser* p, const char* at, size_t n) {
        Reading& r = readingOf(p);
        if (r.headers.empty() || r.inValue) r.headers.emplace_back();
        r.inValue = false;
        r.headers.back().first.append(at, n);
        return 0;
    };
    settings.on_header_value = [](http_parser* p, const char* at, size_t n) {
        Reading& r = readingOf(p);
        r.inValue = true;
        r.headers.back().second.append(at, n);
        return 0;
    };
    settings.on_body = [](http_parser* p, const char* at, size_t n) {
        readingOf(p).body.append(at, n);
        return 0;
    };
    settings.on_message_complete = [](http_parser* p) {
        readingOf(p).complete = true;
        http_parser_pause(p, 1);  // one request per connection: the rest is not read
        return 0;
    };
    Reading r;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &r;
    http_parser_execute(&parser, &settings, raw.data(), raw.size());
    const http_errno err = HTTP_PARSER_ERRNO(&parser);
    r.error = err != HPE_OK && err != HPE_PAUSED;
    r.unknownMethod = err == HPE_INVALID_METHOD;
    if (!r.error) r.method = http_method_str(static_cast<http_method>(parser.method));
    for (auto& field : r.headers) field.second = trimmed(field.second);
    return r;
}

// http-parser 2.9 refuses a tab after the digits of Content-Length, which
// RFC 9110's optional whitespace allows (and ours takes): for the reference
// such a tab becomes a blank.
std::string blankAfterLength(std::string raw) {
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return raw;
    for (size_t pos = 0; pos < headEnd;) {
        size_t eol = raw.find("\r\n", pos);
        std::string name = raw.substr(pos, std::min(raw.find(':', pos), eol) - pos);
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (name == "content-length")
            for (size_t k = raw.find_last_not_of(" \t", eol - 1) + 1; k < eol; ++k) raw[k] = ' ';
        pos = eol + 2;
    }
    return raw;
}

std::vector<std::string> corpus() {
    std::vector<std::string> inputs;
    DIR* dir = opendir(HTTP_REQUEST_CORPUS);
    if (!dir) return inputs;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string(HTTP_REQUEST_CORPUS) + "/" + entry->d_name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        inputs.push_back(text.str());
    }
    closedir(dir);
    return inputs;
}

// Each input, and variations of its head: each line left out, each line
// twice, the head in lower case, and blanks around each field value.
std::vector<std::string> variations(const std::string& raw) {
    std::vector<std::string> out{raw};
    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return out;
    const std::string head = raw.substr(0, headEnd + 2), rest = raw.substr(headEnd + 2);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        lines.push_back(head.substr(pos, eol + 2 - pos));
        pos = eol + 2;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string without, twice;
        for (size_t k = 0; k < lines.size(); ++k) {
            if (k != i) without += lines[k];
            twice += lines[k];
            if (k == i) twice += lines[k];
        }
        out.push_back(without + rest);
        out.push_back(twice + rest);
        size_t colon = lines[i].find(':');
        if (i > 0 && colon != std::string::npos)
            out.push_back(head.substr(0, head.find(lines[i])) + lines[i].substr(0, colon + 1) +
                          " \t" + lines[i].substr(colon + 1, lines[i].size() - colon - 3) +
                          " \t\r\n" + head.substr(head.find(lines[i]) + lines[i].size()) + rest);
    }
    std::string lower = head;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(lower + rest);
    return out;
}
}  // namespace

TEST(HttpParserDifferential, AcceptsOnlyWhatHttpParserReadsTheSame) {
    const std::vector<std::string> seeds = corpus();
    ASSERT_GE(seeds.size(), 10u) << "the corpus " HTTP_REQUEST_CORPUS " is missing";
    size_t inputs = 0, bothAccept = 0, bothRefuse = 0;
    for (const std::string& seed : seeds) {
        for (const std::string& raw : variations(seed)) {
            ++inputs;
            HttpRequestParser ours(1 << 20);
            const bool accepted = ours.Parse(raw) == HttpRequestParser::State::Complete;
            const Reading ref = referenceRead(blankAfterLength(raw));
            if (!accepted) {
                if (ref.error) ++bothRefuse;
                continue;
            }
            const HttpRequest& r = ours.Request();
            // Methods http-parser does not know are refused by the service
            // all the same (only GET and POST are answered).
            if (ref.unknownMethod && r.method != "GET" && r.method != "POST") continue;
            EXPECT_FALSE(ref.error) << raw;
            EXPECT_TRUE(ref.complete) << raw;
            if (ref.error || !ref.complete) continue;
            ++bothAccept;
            EXPECT_EQ(r.method, ref.method) << raw;
            EXPECT_EQ(r.target, ref.url) << raw;
            EXPECT_EQ(r.headers, ref.headers) << raw;
            EXPECT_EQ(r.body, ref.body) << raw;
        }
    }
    // Neither side of the comparison may be empty.
    EXPECT_GE(bothAccept, inputs / 4) << inputs << " inputs";
    EXPECT_GE(bothRefuse, 10u) << inputs << " inputs";
}
