/*
 * Runs shell commands for the tests through one popen call; the exit-status and process-group
 * helpers both build on its result. Callers assemble the command line themselves, quoting a
 * literal argument first.
 */
#include "Command.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

namespace testsupport {

CommandResult runCommand(const std::string& command) {
    CommandResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    // A shell that exits with 3 gives 3; one ended by a signal gives -1.
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int run(const std::string& command, std::string* out) {
    CommandResult r = runCommand(command);
    if (out != nullptr) *out = r.out;
    return r.status;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::vector<pid_t> processGroup(pid_t pgid) {
    std::vector<pid_t> out;
    std::istringstream in(runCommand("pgrep -g " + std::to_string(pgid)).out);
    int pid;
    while (in >> pid) out.push_back(pid);
    return out;
}

}  // namespace testsupport
