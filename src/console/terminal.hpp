#pragma once

// The few terminal operations the console needs: whether a descriptor is a terminal, and echo
// switched off while a password is typed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>

namespace morvik::console {

bool IsTerminal(int fd);

// The text with every control character (C0, DEL, C1) and every byte that is not well-formed UTF-8
// replaced by U+FFFD, so that text from the service can neither move the cursor, clear the screen
// nor start a line of its own.
std::string TerminalSafe(std::string_view text);

// Switches echo off on a terminal until Restore() or destruction; does nothing on other files.
class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    void Restore();

private:
    int fd_;
    std::optional<termios> saved_;
};

// A descriptor that a waiting thread polls beside its input, made readable by Signal() from any
// thread (an eventfd): a stop or a change of mind reaches a reader blocked with no time-out.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void Signal();
    // Takes back every signal so far; the descriptor is not readable until the next one.
    void Drain();
    [[nodiscard]] int Fd() const { return fd_; }

private:
    int fd_;
};

// Reads one line from fd (without its line feed). It blocks until input comes or `wake` is
// signalled, with no time-out; `keepWaiting` is asked before each wait and after each signal.
// Empty on end of file, error or when stopped. Bytes after the line feed stay in `buffer` for the
// next call.
struct LineReader {
    int fd = -1;
    std::string buffer;
    bool ended = false;
    Wakeup* wake = nullptr;  // signalled whenever keepWaiting may have turned false

    enum class Outcome { line, ended, stopped };
    Outcome Read(std::string& line, const std::function<bool()>& keepWaiting);
};

}  // namespace morvik::console
