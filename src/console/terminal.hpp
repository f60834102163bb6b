// SPDX-License-Identifier: Apache-2.0
#pragma once

// The few terminal operations the console needs: whether a descriptor is a terminal, echo
// switched off while a password is typed, and lines read with a way to stop waiting for them. The
// terminal's own calls differ between systems (terminal_posix.cpp, terminal_windows.cpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::console {

bool IsTerminal(int fd);

// Drops what was typed on a terminal and not read yet (a password typed ahead of a cancel).
void DiscardTypedInput(int fd);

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
    struct SavedMode;
    int fd_;
    std::unique_ptr<SavedMode> saved_;
};

// Wakes a LineReader blocked on its input, from any thread: a stop or a change of mind reaches a
// reader that waits with no time-out. A signal given while no read is blocked is kept until the
// reader next looks.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void Signal();

    struct State;  // the system's means (an eventfd; a flag and the blocked thread's I/O to cancel)
    [[nodiscard]] State& Means() { return *state_; }

private:
    std::unique_ptr<State> state_;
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

private:
    // A whole line already read (or the last one, or the end, once the input has ended); empty
    // when more must be read first.
    std::optional<Outcome> takeBuffered(std::string& line);
};

}  // namespace morvik::console
