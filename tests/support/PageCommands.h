#pragma once
// The commands a page sends, built as its script builds them, and one
// command's road there and back, so that a test reads as the page's road:
//
//   postCommand(port, "s1", getProvider(lib, 3));
//   postCommand(port, "s1", selectCert(0, 1, 2));
//   Json::Value reply = postCommand(port, "s1", sign(0, "hello", 0));
#include <json/json.h>

#include <map>
#include <string>

#include "Service.h"
#include "TempDir.h"

namespace testsupport {

// Inner commands (the "data" of an envelope), as JSON text. Byte strings
// (`data`, `signature`, `msg`) are handed over in Base64.
std::string getProvider(const std::string& name, int type);            // pcode 0
std::string listCerts(int pid, const std::string& query = "{}");       // pcode 5
std::string selectCert(int pid, int type, int certid);                 // pcode 6
std::string getCert(int pid);                                          // ccode 0
std::string sign(int pid, const std::string& data, int flags);         // ccode 1
std::string verify(int pid, const std::string& signature, int flags);  // ccode 2
std::string verify(int pid, const std::string& signature, int flags, const std::string& msg);

// {"id":id,"data":data}: one command of the session `id`.
std::string envelope(const std::string& id, const std::string& data);

// Sends one command of session `id` by POST to 127.0.0.1:port, with an
// Origin header when `origin` is not empty (and `sessions` as exchange()
// takes them); the reply's body parsed.
Json::Value postCommand(int port, const std::string& id, const std::string& data,
                        const std::string& origin = "", TlsSessions* sessions = nullptr);
// The same by encrypted GET with jsoncallback=cb; the reply inside the
// callback, parsed (a string that shows the body when there is no callback).
Json::Value getCommand(int port, const std::string& id, const std::string& data);

// The real service in a folder of its own: settings from writeSettings on
// free ports with `patch` merged in, started with `env` added to its
// environment, stopped with the object. Commands go to its IPv4 port.
struct RunningService {
    TempDir dir;
    std::string config;  // dir/sealgate.json once start() has run
    Service service;
    bool started = false;

    // Writes the settings and starts the service; `started` tells how it went.
    bool start(const std::string& patch = "{}", const std::map<std::string, std::string>& env = {},
               int requestTimeoutMs = 3000, int portCount = 1);
    int port() const { return service.port4(); }
    // One command of session `id` by POST, or by encrypted GET.
    Json::Value post(const std::string& id, const std::string& data,
                     const std::string& origin = "") const {
        return postCommand(port(), id, data, origin);
    }
    Json::Value get(const std::string& id, const std::string& data) const {
        return getCommand(port(), id, data);
    }
};

}  // namespace testsupport
