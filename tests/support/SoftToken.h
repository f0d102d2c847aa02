#pragma once
// A software SKF token in a folder of its own, provisioned with softskf-admin
// as a person would. The folder is what $SOFTSKF_DIR names for libsoftskf.
#include <string>
#include <vector>

#include "Command.h"
#include "TempDir.h"

namespace testsupport {

class SoftToken {
public:
    // An empty token folder; nothing is provisioned yet.
    SoftToken();

    // The token folder.
    const std::string& dir() const { return m_dir; }

    // softskf-admin --dir DIR with `args` as a shell fragment.
    CommandResult admin(const std::string& args) const;
    // The same with each of `args` handed over as one word.
    CommandResult adminArgs(const std::vector<std::string>& args) const;
    // Runs `lines` (one softskf-admin command a line) in one admin process.
    CommandResult script(const std::string& lines) const;
    // The demo token softskf-admin makes for a first try.
    CommandResult demo() const { return admin("demo"); }

    // Replaces this token with a copy of `other`'s files, so that a token
    // provisioned once serves many tests, each on its own copy.
    bool copyFrom(const SoftToken& other);

private:
    TempDir m_tmp;
    std::string m_dir;
};

}  // namespace testsupport
