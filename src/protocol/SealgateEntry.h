#pragma once
// The entry from the HTTP front end into the command protocol: reads the
// envelope {"interfacetype", "id", "data"}, finds or creates the session it
// names and hands the reply back through the callback.
#include <json/json.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CHttpRequest;
struct PageSettings;
struct RequestContext;

using SealgateNotifyFn = int (*)(const std::string& reply);

// Safe to call from several threads at once, as long as no two run commands
// of the same session (origin and name) at the same time.
// Returns 0 or the dispatcher's result; -1 when the envelope cannot be read
// or a failure was caught (the callback is then not called). `context` (may be
// null) carries the request's origin in and the command and its code out.
// A session made for the command keeps `settings` (sessions.max is applied
// when one is made).
int SealgateEntry(const std::shared_ptr<const PageSettings>& settings, const std::string& command,
                  SealgateNotifyFn notify, CHttpRequest* request,
                  RequestContext* context = nullptr);
// The same with the reply handed back in `reply` (empty where the callback
// would not be called).
int SealgateEntry(const std::shared_ptr<const PageSettings>& settings, const std::string& command,
                  std::string& reply, RequestContext* context);

// Where a command from `origin` would go if it ran now (library names found
// under the token settings of `settings`): its session's name and the token
// libraries (by path) it would reach; none for a version query, a command
// that needs no token or an envelope that cannot be read. Makes no session,
// loads nothing and leaves the order of recent use alone.
// `held`: when the command reaches a library, the libraries of every object
// the session holds besides (its providers, its selection), since letting go
// of one (a selection replaced, a list made again) may call into its library.
struct CommandRoute {
    std::string session;
    std::vector<std::string> libraries;
    std::vector<std::string> held;
};
// What a route is worked out from, read once from a command's text when it
// arrives (a command that waits is not read again): the name of its session
// (its envelope's "id"; empty when the envelope cannot be read), whether it
// runs anything, and the members of its data that name a library or a
// provider. Nothing else is kept, since the data may carry a PIN.
struct CommandAddress {
    std::string session;
    bool runs = false;  // a command (interfacetype 0) or a version query (1)
    Json::Value data;   // "pid", "pcode", "ccode" and "name", as the command gave them
};
CommandAddress AddressOf(const std::string& command);
CommandRoute RouteOf(const PageSettings& settings, const CommandAddress& address,
                     const std::string& origin = "null");
CommandRoute RouteOf(const PageSettings& settings, const std::string& command,
                     const std::string& origin = "null");

// The number of sessions held now.
size_t SessionCount();

// Distribution code for the version reply: " 1" UOS, " 2" Kylin,
// " 3" NeoKylin, or empty. Worked out on the first call, from
// /etc/os-release (lsb_release only when that file names nothing), and kept.
std::string getosname();
// The same code for a given "Distributor" line of lsb_release, or any text
// that names the distribution.
std::string distributionCode(const std::string& distributorLine);
// The same code for the text of an os-release file: its ID, else ID_LIKE,
// else NAME decides. `found` says whether any of the three was there.
std::string distributionCodeOfOsRelease(const std::string& osRelease, bool& found);

// Runs a fixed shell command and appends up to 1,023 characters of its
// output to `result`; returns pclose's status (0 if it cannot start).
int executeCMD(const char* cmd, char* result);

// The version text of the version reply, without the distribution code.
extern const char* const kSealgateVersion;
