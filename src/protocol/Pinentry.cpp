/*
 * Runs a dialog program as a child process and talks to it in lines over two pipes. start() forks
 * it, checks the greeting and sends the options. After that set(), getPin() and confirm() each
 * send one command through send() and take lines from readLine() until the final OK or ERR, which
 * finish() turns into an Answer for the last two. m_buffer keeps bytes read past the current line,
 * so a command has to take its final answer before the next one is sent. stop(), run by the
 * destructor and after a bad greeting, closes the pipes and reaps the child.
 */
#include "protocol/Pinentry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/SecretText.h"

namespace {
// How long a dialog may stay open before the request gives up on it. Other
// pages are served meanwhile, but the command that asked, and the token's
// other commands, wait for it.
const int kAnswerSeconds = 120;

// Assuan escapes "%", CR and LF in arguments; a line break in a description
// is how pinentry is told to break the line.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%25";
        else if (c == '\n') out += "%0A";
        else if (c == '\r') out += "%0D";
        else out += c;
    }
    return out;
}

// -1 marks a character that is no hex digit; getPin() relies on it to keep a malformed escape as
// plain text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The error codes of libgpg-error that pinentry answers with.
const unsigned kGpgCanceled = 99;
const unsigned kGpgNotConfirmed = 114;
}  // namespace

Pinentry::Pinentry(const std::string& program) : m_program(program) {}

Pinentry::~Pinentry() { stop(); }

bool Pinentry::start() {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    // Built before fork(): the child of a threaded process may call only async-signal-safe
    // functions until exec, which rules out allocating there.
    std::vector<char*> argv = {const_cast<char*>(m_program.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // dup2() clears close-on-exec on descriptors 0 and 1, so these survive the exec while the
        // pipes' own descriptors close.
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. The exit closes the child's end of the pipe, so readLine()
        // in the parent meets end of file and start() returns false.
        _exit(127);
    }
    close(toChild[0]);
    // The parent must not keep this write end, or read() would not report end of file once the
    // child is gone.
    close(fromChild[1]);
    if (pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    m_pid = pid;
    // readLine() refuses to hold more than 8192 bytes, so with 9000 reserved append() does not
    // reallocate.
    m_buffer.reserve(9000);  // never moved: no stray copy of a PIN is left behind
    m_to = toChild[1];
    m_from = fromChild[0];
    std::string greeting;
    if (!readLine(greeting) || greeting.compare(0, 2, "OK") != 0) {
        m_error = "cannot start " + m_program + (m_error.empty() ? std::string() : ": " + m_error);
        close(m_to);  // nobody to say BYE to
        m_to = -1;
        stop();
        return false;
    }
    // A terminal dialog (pinentry-curses) needs to know where to draw.
    if (const char* tty = isatty(0) ? ttyname(0) : nullptr) {
        set("OPTION ttyname=", tty);
        if (const char* term = std::getenv("TERM")) set("OPTION ttytype=", term);
    }
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable that is set and not empty wins, in the usual locale precedence. A
        // refused option does not fail start().
        if (value && *value) {
            set("OPTION lc-ctype=", value);
            break;
        }
    }
    set("SETTIMEOUT", std::to_string(kAnswerSeconds - 5));
    return true;
}

bool Pinentry::send(const std::string& line) {
    std::string out = line + "\n";
    size_t done = 0;
    // write() may take only part of the line; the loop goes on from `done` until the rest is out.
    while (done < out.size()) {
        ssize_t n = write(m_to, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_error = "the dialog went away";
            OPENSSL_cleanse(&out[0], out.size());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    OPENSSL_cleanse(&out[0], out.size());
    return true;
}

bool Pinentry::readLine(std::string& line) {
    // One deadline covers the whole line, however many reads it takes. start() asks the dialog to
    // give up after 115 seconds, 5 before this, so its own answer can still arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    for (;;) {
        size_t nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            line.assign(m_buffer, 0, nl);
            // Wipe what leaves the buffer: a "D" line carries the PIN.
            OPENSSL_cleanse(&m_buffer[0], nl + 1);
            m_buffer.erase(0, nl + 1);
            return true;
        }
        if (m_from < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "no answer in time";
            return false;
        }
        pollfd p{m_from, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[512];
        ssize_t n = read(m_from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file sets no m_error; getPin() and confirm() then supply their own message.
        if (n <= 0) return false;
        // Longer than any answer a dialog gives: stop reading.
        if (m_buffer.size() + static_cast<size_t>(n) > 8192) {
            OPENSSL_cleanse(buf, sizeof buf);
            m_error = "answer too long";
            return false;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
        OPENSSL_cleanse(buf, sizeof buf);
    }
}

bool Pinentry::set(const char* command, const std::string& text) {
    if (m_to < 0) return false;
    // "OPTION ttyname=" takes its value directly after the "=", while "SETDESC" needs a space
    // before its argument. `command` must not be empty, since its last character is read.
    const bool option = command[std::strlen(command) - 1] == '=';
    if (!send(std::string(command) + (option ? "" : " ") + escape(text))) return false;
    std::string line;
    while (readLine(line)) {
        if (line.compare(0, 2, "OK") == 0) return true;
        if (line.compare(0, 3, "ERR") == 0) return false;
    }
    return false;
}

Pinentry::Answer Pinentry::finish(const std::string& line) {
    if (line.compare(0, 2, "OK") == 0) return kOk;
    if (line.compare(0, 4, "ERR ") == 0) {
        // The low 16 bits hold the error code and the higher ones its source: 83886179 is 5 * 2^24
        // + 99, so the mask leaves 99, cancelled.
        unsigned code = static_cast<unsigned>(std::strtoul(line.c_str() + 4, nullptr, 10)) & 0xFFFF;
        if (code == kGpgNotConfirmed) return kNotOk;
        if (code == kGpgCanceled) return kCancelled;
        m_error = line;
        return kFailed;
    }
    return kFailed;
}

Pinentry::Answer Pinentry::getPin(SecretText& pin) {
    pin.wipe();
    if (m_to < 0 || !send("GETPIN")) return kFailed;
    std::string line;
    // An overlong PIN does not end the loop: the dialog's final line must still be read, or the
    // next command would take it for its own answer.
    bool tooLong = false;
    while (readLine(line)) {
        if (line.compare(0, 2, "D ") == 0) {
            // The PIN, percent-escaped; taken byte by byte into the wiped buffer.
            for (size_t i = 2; i < line.size(); ++i) {
                char c = line[i];
                // "%25" becomes 2 * 16 + 5 = 37, a percent sign. A "%" without two hex digits
                // after it is kept as it stands.
                if (c == '%' && i + 2 < line.size() && hexValue(line[i + 1]) >= 0 &&
                    hexValue(line[i + 2]) >= 0) {
                    c = static_cast<char>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2]));
                    i += 2;
                }
                if (!pin.push(c)) tooLong = true;
            }
            OPENSSL_cleanse(&line[0], line.size());
            continue;
        }
        if (line.compare(0, 1, "S") == 0 || line.compare(0, 1, "#") == 0 ||
            line.compare(0, 6, "INQUIRE") == 0) {
            if (line.compare(0, 7, "INQUIRE") == 0) send("END");
            continue;
        }
        Answer a = finish(line);
        if (a != kOk || tooLong) pin.wipe();
        if (tooLong && a == kOk) {
            m_error = "PIN too long";
            return kFailed;
        }
        return a;
    }
    pin.wipe();
    if (m_error.empty()) m_error = "the dialog went away";
    return kFailed;
}

Pinentry::Answer Pinentry::confirm() {
    if (m_to < 0 || !send("CONFIRM")) return kFailed;
    std::string line;
    while (readLine(line)) {
        if (line.compare(0, 1, "S") == 0 || line.compare(0, 1, "#") == 0) continue;
        return finish(line);
    }
    if (m_error.empty()) m_error = "the dialog went away";
    return kFailed;
}

void Pinentry::stop() {
    if (m_to >= 0) {
        send("BYE");
        close(m_to);
        m_to = -1;
    }
    if (m_from >= 0) {
        close(m_from);
        m_from = -1;
    }
    // An answer that was read but not taken may still be in here.
    if (!m_buffer.empty()) OPENSSL_cleanse(&m_buffer[0], m_buffer.size());
    m_buffer.clear();
    if (m_pid > 0) {
        // Give it a moment to leave after BYE, then end it.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            usleep(10000);
        }
        // After 50 waits of 10 ms, about half a second, the child is told to end. The blocking
        // waitpid() then reaps it, so no zombie stays behind.
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}
