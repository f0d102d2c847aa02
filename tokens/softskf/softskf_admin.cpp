// softskf-admin: provisions and inspects software SKF tokens.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "AdminCommands.h"
#include "TokenStore.h"

namespace {

// Runs one token administration command from the command line, or a script holding one command per
// line. Both routes split their words with parseCommand and hand the result to
// softskf::runAdminCommand, whose return value becomes the exit status. Usage errors found here
// give 2, an unreadable script gives 1. This text goes to standard output when help is asked for
// and to standard error when no command is given.
const char kHelp[] =
    "usage: softskf-admin [--dir DIR] COMMAND [ARGS]\n"
    "\n"
    "The token directory is --dir DIR, else $SOFTSKF_DIR, else $HOME/.softskf.\n"
    "Containers are named DEV/APP/CONT, applications DEV/APP.\n"
    "\n"
    "Token contents:\n"
    "  init                              create the token directory and its test CA\n"
    "  demo                              create the demo token (fails if one exists)\n"
    "  add-device DEV [--label TEXT] [--serial TEXT]\n"
    "  add-app DEV/APP [--user-pin PIN] [--admin-pin PIN] [--max-retries N]\n"
    "                                    user PIN empty by default; admin PIN random\n"
    "                                    (and unknown) unless given; 10 tries each\n"
    "  add-container DEV/APP/CONT\n"
    "  delete-container DEV/APP/CONT\n"
    "  gen-key DEV/APP/CONT sm2|rsa1024|rsa2048 [--enc]\n"
    "                                    signing key pair, or encryption with --enc\n"
    "  issue-cert DEV/APP/CONT [--enc] [--cn NAME] [--days N]\n"
    "                                    certify the key pair with the test CA\n"
    "  import-cert DEV/APP/CONT FILE [--enc]   PEM or DER certificate\n"
    "  export-cert DEV/APP/CONT [--enc]  print the certificate as PEM\n"
    "  ca-cert rsa|sm2                   print the test CA certificate as PEM\n"
    "  set-pin DEV/APP user|admin PIN [--max-retries N]\n"
    "                                    set a PIN and reset its retry counter\n"
    "  list                              show devices, applications, containers\n"
    "  script FILE|-                     run the commands of FILE (one a line, without\n"
    "                                    softskf-admin; \"...\" groups, # comments),\n"
    "                                    stopping at the first that fails\n"
    "\n"
    "Test settings (read by the library on every call):\n"
    "  set removed on|off                no device listed or connectable\n"
    "  set handles-survive on|off        off: handles opened before a removal stop working\n"
    "  set delay-ms N                    sleep N ms at the start of every call\n"
    "  set ecc-half first|second         where 32-byte values sit in 64-byte fields\n"
    "  set rsa-digest sha1|sha256        digest SKF_RSASignData applies to raw data\n"
    "  fault SKF_NAME CODE               entry point SKF_NAME returns CODE\n"
    "  fault SKF_NAME crash|abort|exit|hang|stdout\n"
    "                                    it crashes (SIGSEGV), aborts, exits (status 3),\n"
    "                                    sleeps until killed, or writes to standard output\n"
    "                                    and closes descriptors it does not own\n"
    "  fault SKF_NAME off | fault clear\n"
    "  length SKF_NAME N                 entry point SKF_NAME reports N as its output length\n"
    "  length SKF_NAME off\n";

}  // namespace

namespace {

// Splits one command into command name, words, options and flags; --dir
// goes to `dir`. Returns 0, or 2 after a message for a usage error.
int parseCommand(const std::vector<std::string>& argv, std::string& dir, std::string& command,
                 softskf::AdminArgs& args) {
    // An index loop, because an option that takes a value consumes the next word too. Options may
    // stand before or after the command.
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // Matches only at position 0, so a lone "-", as in "script -", stays an ordinary word.
        if (a.rfind("--", 0) == 0) {
            if (softskf::adminOptionTakesValue(a)) {
                if (i + 1 >= argv.size()) {
                    std::cerr << "softskf-admin: " << a << " needs a value\n";
                    return 2;
                }
                // The value is taken as it stands, even if it begins with "--".
                const std::string& v = argv[++i];
                // --dir never reaches args.options, so commands don't see it and the option check
                // for "script" in main lets it pass. If it is repeated, the last one wins.
                if (a == "--dir") dir = v;
                else args.options[a] = v;
            } else if (a == "--enc") {
                args.flags.push_back(a);
            } else {
                std::cerr << "softskf-admin: unknown option " << a << '\n';
                return 2;
            }
        } else if (command.empty()) {
            command = a;
        } else {
            args.words.push_back(a);
        }
    }
    // Also reached by a script line that holds only options, such as "--enc".
    if (command.empty()) {
        std::cerr << kHelp;
        return 2;
    }
    return 0;
}

// Words of one script line: blanks separate, double quotes group, # starts a comment.
bool splitLine(const std::string& line, std::vector<std::string>& words) {
    std::string cur;
    // `any` records that a word has begun even if it has no characters, so "" yields an empty
    // word, for example an empty PIN, while a run of blanks yields none.
    bool quoted = false, any = false;
    for (char c : line) {
        // Quotes toggle grouping without ending the word: a "b c"d gives the two words a and b cd.
        // There is no escape for a quote character.
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == '#') {
            // Outside quotes a # ends the line even in mid-word: ab#c gives ab.
            break;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            // '\r' counts as a blank, so lines ending in CRLF leave no stray character on the last
            // word.
            if (any) words.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) words.push_back(cur);
    // False means a quote was still open at the end; `words` then already holds the partial split,
    // so check the result first.
    return !quoted;
}

// Runs the commands of a script file (or standard input for "-") in order,
// stopping at the first that fails.
int runScript(const std::string& dir, const std::string& path) {
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file) {
            std::cerr << "softskf-admin: cannot read " << path << '\n';
            return 1;
        }
    }
    std::istream& in = path == "-" ? std::cin : file;
    std::string line;
    // n counts blank and comment lines too, so messages give the real line number.
    for (int n = 1; std::getline(in, line); ++n) {
        std::vector<std::string> words;
        if (!splitLine(line, words)) {
            std::cerr << "softskf-admin: " << path << ':' << n << ": unbalanced quote\n";
            return 2;
        }
        if (words.empty()) continue;
        // Starts as the script's directory, so a difference after parsing shows that the line
        // named another one with --dir.
        std::string lineDir = dir, command;
        softskf::AdminArgs args;
        int rv = parseCommand(words, lineDir, command, args);
        // Refusing "script" here keeps scripts from nesting, and the directory check keeps the
        // whole run on one token directory.
        if (rv == 0 && (command == "script" || lineDir != dir)) {
            std::cerr << "softskf-admin: " << path << ':' << n << ": not allowed in a script\n";
            rv = 2;
        }
        if (rv == 0) rv = softskf::runAdminCommand(dir, command, args, std::cout, std::cerr);
        if (rv != 0) {
            std::cerr << "softskf-admin: " << path << ':' << n << ": failed: " << line << '\n';
            // Commands already run are not undone here; the failing command's status is passed on
            // unchanged.
            return rv;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    // Looks at all words before parsing, so help is shown even if the rest would be a usage error.
    for (const auto& w : words) {
        if (w == "help" || w == "--help" || w == "-h") {
            std::cout << kHelp;
            return 0;
        }
    }
    std::string dir, command;
    softskf::AdminArgs args;
    if (int rv = parseCommand(words, dir, command, args)) return rv;
    // Must come before runScript, which compares each line's directory with this one.
    if (dir.empty()) dir = softskf::defaultTokenDir();
    if (command == "script") {
        // Exactly one word, the path or "-", may follow; options belong on the script's own lines.
        if (args.words.size() != 1 || !args.options.empty() || !args.flags.empty()) {
            std::cerr << "usage: softskf-admin script FILE|-\n";
            return 2;
        }
        return runScript(dir, args.words[0]);
    }
    return softskf::runAdminCommand(dir, command, args, std::cout, std::cerr);
}
