#pragma once
// A conversation with a pinentry program, the PIN dialog of Linux desktops,
// over its standard input and output (the Assuan protocol). The program is
// started with an argument vector, never through a shell, and ends with the
// conversation.
#include <string>

class SecretText;

class Pinentry {
public:
    enum Answer { kOk, kNotOk, kCancelled, kFailed };

    // `program`: a name looked up in PATH or a path.
    explicit Pinentry(const std::string& program);
    ~Pinentry();
    Pinentry(const Pinentry&) = delete;
    Pinentry& operator=(const Pinentry&) = delete;

    // Starts the program and reads its greeting; false (with why in error())
    // when it cannot be started or does not speak Assuan.
    bool start();
    // SETTITLE, SETDESC, SETPROMPT, SETOK, SETNOTOK, SETCANCEL, SETERROR...:
    // one command with an escaped argument; false when refused.
    bool set(const char* command, const std::string& text);
    // GETPIN: kOk with the PIN, kCancelled, or kFailed.
    Answer getPin(SecretText& pin);
    // CONFIRM: kOk (the OK button), kNotOk (the NOTOK button), kCancelled,
    // or kFailed.
    Answer confirm();

    const std::string& error() const { return m_error; }

private:
    bool send(const std::string& line);
    // Reads one line (without its newline) into `line`; false at the end.
    bool readLine(std::string& line);
    Answer finish(const std::string& line);
    void stop();

    std::string m_program;
    int m_to = -1;
    int m_from = -1;
    int m_pid = -1;
    std::string m_buffer;  // read but not yet taken
    std::string m_error;
};
