#pragma once
// Runs programs the way a person at a shell would, for the tests' own
// checks (the openssl command line, softskf-admin, curl, pgrep...).
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
    int status = -1;  // the exit status; -1 when it could not run or was killed
    std::string out;  // standard output and standard error, interleaved
};

// Runs `command` through /bin/sh and waits for it.
CommandResult runCommand(const std::string& command);
// The same; returns the exit status and stores the output in `out` when given.
int run(const std::string& command, std::string* out = nullptr);

// `text` as one word for /bin/sh.
std::string shellQuote(const std::string& text);

// The processes whose process group is `pgid`, as pgrep lists them.
std::vector<pid_t> processGroup(pid_t pgid);

}  // namespace testsupport
