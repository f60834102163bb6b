// SPDX-License-Identifier: Apache-2.0
#pragma once

// Output of the console: whole lines, plus one transient line (a progress bar or a countdown)
// that a terminal redraws in place and that the next whole line replaces. Every text is printed
// through TerminalSafe: much of it comes from the service (names, links, archive names, errors).

#include <mutex>
#include <string>

namespace morvik::console {

class Printer {
public:
    explicit Printer(int fd);

    [[nodiscard]] bool IsTerminal() const { return terminal_; }
    void Line(const std::string& text);
    // On a terminal: redraws the transient line; elsewhere: nothing (callers print lines).
    void Transient(const std::string& text);
    // Text without a line feed (a prompt); the next line starts after it.
    void Prompt(const std::string& text);

private:
    void write(const std::string& text);

    std::mutex mu_;
    int fd_;
    bool terminal_;
    bool transientShown_ = false;
};

}  // namespace morvik::console
