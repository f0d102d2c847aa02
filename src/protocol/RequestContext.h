#pragma once
// What the front end knows about one request beyond its envelope, and what
// the protocol reports back about it for the request log.
#include <string>

struct RequestContext {
    // The web origin that sent the request: the Origin header ("https://host[:port]"),
    // else the Referer reduced to scheme, host and port, else "null".
    std::string origin = "null";
    // The serving process: 0 IPv4, 1 IPv6.
    int process = 0;

    // Filled by the protocol: the command run ("pcode 9", "ccode 1", "version",
    // or empty when the envelope could not be read) and the reply's "code".
    std::string command;
    int code = 0;
};

// The origin of a Referer URL ("https://a.example:8443/x?y" -> "https://a.example:8443");
// "null" when it is not an absolute http(s) URL.
std::string originOfReferer(const std::string& referer);
