/*
 * Drives the admin program through the shell on a token folder inside a temporary directory.
 * Commands all end in admin(), which quotes the program and folder but pastes `args` unquoted.
 */
#include "SoftToken.h"

#include <filesystem>

namespace testsupport {

namespace fs = std::filesystem;

SoftToken::SoftToken() : m_dir(m_tmp.path("token")) {}

CommandResult SoftToken::admin(const std::string& args) const {
    return runCommand(shellQuote(SOFTSKF_ADMIN) + " --dir " + shellQuote(m_dir) + " " + args);
}

CommandResult SoftToken::adminArgs(const std::vector<std::string>& args) const {
    std::string line;
    for (const auto& a : args) line += " " + shellQuote(a);
    return admin(line);
}

CommandResult SoftToken::script(const std::string& lines) const {
    return adminArgs({"script", m_tmp.write("provision.txt", lines)});
}

bool SoftToken::copyFrom(const SoftToken& other) {
    std::error_code ec;
    // Clearing the folder first keeps files of the earlier token out of the copy.
    fs::remove_all(m_dir, ec);
    fs::copy(other.m_dir, m_dir, fs::copy_options::recursive, ec);
    return !ec;
}

}  // namespace testsupport
