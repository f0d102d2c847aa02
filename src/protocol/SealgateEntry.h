#pragma once
// The entry from the HTTP front end into the command protocol: reads the
// envelope {"interfacetype", "id", "data"}, finds or creates the session it
// names and hands the reply back through the callback.
#include <cstddef>
#include <string>

class CHttpRequest;
struct RequestContext;

using SealgateNotifyFn = int (*)(const std::string& reply);

// Returns 0 or the dispatcher's result; -1 when the envelope cannot be read
// or a failure was caught (the callback is then not called). `context` (may be
// null) carries the request's origin in and the command and its code out.
int SealgateEntry(const std::string& command, SealgateNotifyFn notify, CHttpRequest* request,
                  RequestContext* context = nullptr);

// How many page sessions are kept (at least 1); a new one beyond that drops
// the least recently used. 256 until set.
void SetMaxSessions(int count);
// The number of sessions held now.
size_t SessionCount();

// Distribution code for the version reply: " 1" UOS, " 2" Kylin,
// " 3" NeoKylin, or empty.
std::string getosname();
// The same code for a given "Distributor" line of lsb_release.
std::string distributionCode(const std::string& distributorLine);

// Runs a fixed shell command and appends up to 1,023 characters of its
// output to `result`; returns pclose's status (0 if it cannot start).
int executeCMD(const char* cmd, char* result);

// The version text of the version reply, without the distribution code.
extern const char* const kSealgateVersion;
