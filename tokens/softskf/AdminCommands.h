// The commands of softskf-admin, one function each, over a token directory.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace softskf {

struct AdminArgs {
    std::vector<std::string> words;              // after the command name
    std::map<std::string, std::string> options;  // --name value
    std::vector<std::string> flags;              // --name without a value
    bool flag(const std::string& name) const;
    std::string option(const std::string& name, const std::string& def) const;
};

// Runs one command; 0 on success, 1 on failure, 2 on a usage error.
int runAdminCommand(const std::string& dir, const std::string& command, const AdminArgs& args,
                    std::ostream& out, std::ostream& err);

// Options that take a value (everything else starting with -- is a flag).
bool adminOptionTakesValue(const std::string& name);

}  // namespace softskf
