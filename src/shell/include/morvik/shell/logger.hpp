// SPDX-License-Identifier: Apache-2.0
#pragma once

// The shell's own logger: one line per message on standard error, with a level prefix. It is
// separate from the agent's CSV log. A fatal message is written and then ends the process with
// exit status 1.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvik::shell {

enum class LogLevel : std::uint8_t { Trace = 1, Debug = 2, Info = 3, Warning = 4, Error = 5 };

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;  // receives the line without its line feed
    using Exit = std::function<void(int status)>;

    // Without a sink the lines go to standard error; without an exit function a fatal message
    // ends the process.
    explicit Logger(LogLevel level, Sink sink = {}, Exit exit = {});

    void SetLevel(LogLevel level) { level_.store(level); }
    [[nodiscard]] LogLevel Level() const { return level_.load(); }

    void Trace(std::string_view text) const { Write(LogLevel::Trace, "TRA | ", text); }
    void Debug(std::string_view text) const { Write(LogLevel::Debug, "DEB | ", text); }
    void Info(std::string_view text) const { Write(LogLevel::Info, "INF | ", text); }
    void Warning(std::string_view text) const { Write(LogLevel::Warning, "WAR | ", text); }
    void Error(std::string_view text) const { Write(LogLevel::Error, "ERR | ", text); }
    // Written whatever the level.
    void Print(std::string_view text) const { sink_(text); }
    // Written whatever the level; then the process ends with status 1.
    void Fatal(std::string_view text) const;

    template <class... A>
    void Tracef(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(LogLevel::Trace)) Trace(fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void Debugf(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(LogLevel::Debug)) Debug(fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void Infof(fmt::format_string<A...> f, A&&... a) const {
        if (Enabled(LogLevel::Info)) Info(fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void Errorf(fmt::format_string<A...> f, A&&... a) const {
        Error(fmt::format(f, std::forward<A>(a)...));
    }

    [[nodiscard]] bool Enabled(LogLevel level) const { return level >= level_.load(); }

private:
    void Write(LogLevel level, std::string_view prefix, std::string_view text) const;

    std::atomic<LogLevel> level_;
    Sink sink_;
    Exit exit_;
};

}  // namespace morvik::shell
