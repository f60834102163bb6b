// SPDX-License-Identifier: Apache-2.0
#include "printer.hpp"

#include "morvik/platform/fd_io.hpp"
#include "terminal.hpp"

namespace morvik::console {

namespace {
// Returns to the first column, then erases to the end of the row, so the next text replaces the
// transient line.
constexpr const char* kClearLine = "\r\033[K";
}

Printer::Printer(int fd) : fd_(fd), terminal_(console::IsTerminal(fd)) {}

void Printer::write(const std::string& text) {
    (void)platform::WriteAll(fd_, text);
}

void Printer::Line(const std::string& text) {
    std::lock_guard lock(mu_);
    // The clear sequence is joined outside TerminalSafe, which gets only the caller's text. Output
    // that is no terminal never receives it, because Transient returns before setting the flag
    // there.
    write((transientShown_ ? std::string(kClearLine) : std::string()) + TerminalSafe(text) + "\n");
    transientShown_ = false;
}

void Printer::Transient(const std::string& text) {
    if (!terminal_) return;
    std::lock_guard lock(mu_);
    write(kClearLine + TerminalSafe(text));
    transientShown_ = true;
}

void Printer::Prompt(const std::string& text) {
    std::lock_guard lock(mu_);
    write((transientShown_ ? std::string(kClearLine) : std::string()) + TerminalSafe(text));
    // Reset so that the next Line does not wipe the prompt.
    transientShown_ = false;
}

}  // namespace morvik::console
