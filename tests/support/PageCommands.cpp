/*
 * Builds page commands as JSON text and carries them to the service by POST or encrypted GET,
 * returning the parsed reply. The inner builders give bare commands, since postCommand() and
 * getCommand() add the envelope themselves. RunningService::start() looks for ports, writes the
 * settings, patches them and then launches the service, an order in which each step needs the
 * result of the one before.
 */
#include "PageCommands.h"

#include "Crypto.h"
#include "JsonText.h"

namespace testsupport {

namespace {
const char kHost[] = "127.0.0.1";

// The quotes are part of the result. The text is passed as a C string, so it ends at the first NUL
// byte.
std::string quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }
}  // namespace

std::string getProvider(const std::string& name, int type) {
    return R"({"pcode":0,"name":)" + quoted(name) + R"(,"type":)" + std::to_string(type) + "}";
}

// `query` is pasted in as it stands, so it has to be valid JSON already.
std::string listCerts(int pid, const std::string& query) {
    return R"({"pcode":5,"pid":)" + std::to_string(pid) + R"(,"query":)" + query + "}";
}

std::string selectCert(int pid, int type, int certid) {
    return R"({"pcode":6,"pid":)" + std::to_string(pid) + R"(,"type":)" + std::to_string(type) +
           R"(,"certid":)" + std::to_string(certid) + "}";
}

std::string getCert(int pid) { return R"({"ccode":0,"pid":)" + std::to_string(pid) + "}"; }

std::string sign(int pid, const std::string& data, int flags) {
    return R"({"ccode":1,"pid":)" + std::to_string(pid) + R"(,"sign":")" + base64(data) +
           R"(","flags":)" + std::to_string(flags) + "}";
}

std::string verify(int pid, const std::string& signature, int flags) {
    return R"({"ccode":2,"pid":)" + std::to_string(pid) + R"(,"signed":")" + base64(signature) +
           R"(","flags":)" + std::to_string(flags) + "}";
}

std::string verify(int pid, const std::string& signature, int flags, const std::string& msg) {
    std::string command = verify(pid, signature, flags);
    // Takes off the closing brace to append a member: for "hi", `"flags":0}` becomes
    // `"flags":0,"msg":"aGk="}`.
    return command.substr(0, command.size() - 1) + R"(,"msg":")" + base64(msg) + "\"}";
}

std::string envelope(const std::string& id, const std::string& data) {
    return R"({"id":)" + quoted(id) + R"(,"data":)" + data + "}";
}

Json::Value postCommand(int port, const std::string& id, const std::string& data,
                        const std::string& origin, TlsSessions* sessions) {
    std::string body = envelope(id, data);
    std::string req = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n" +
                      (origin.empty() ? std::string() : "Origin: " + origin + "\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return parseJson(bodyOf(exchange(kHost, port, {req}, "", 10000, sessions).reply));
}

Json::Value getCommand(int port, const std::string& id, const std::string& data) {
    std::string body =
        bodyOf(get(kHost, port, "/?jsoncallback=cb&str=" + encryptedStr(envelope(id, data))));
    // "cb()" is the shortest form accepted, hence 4. In `cb({"a":1})`, 11 characters, the inner
    // text starts at 3 and is 7 long.
    if (body.size() < 4 || body.compare(0, 3, "cb(") != 0 || body.back() != ')')
        return Json::Value("no callback around the reply: " + body);
    return parseJson(body.substr(3, body.size() - 4));
}

bool RunningService::start(const std::string& patch, const std::map<std::string, std::string>& env,
                           int requestTimeoutMs, int portCount) {
    int port = freePorts(portCount);
    // Port 0 means that no free run was found; nothing is written or started then.
    if (port == 0) return started = false;
    config = writeSettings(dir.path(), port, portCount, 0, requestTimeoutMs);
    patchSettings(config, patch);
    return started = service.start({"--config", config}, env);
}

}  // namespace testsupport
