// SPDX-License-Identifier: Apache-2.0
#pragma once

// The process-wide logger. Call sites read like this:
//   log::info("Connecting to", url);                    // values joined by single blanks
//   log::errorf("Error deleting file {}: {}", name, e); // formatted
// Error and warning lines carry the caller's file:line.

#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "morvik/core/error.hpp"

namespace morvik::log {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// The word a line carries for a level ("unknown" for anything else).
std::string_view LevelWord(Level level);

// Writes one entry (below the threshold info it is dropped). Never fails towards the caller.
void write(Level level, std::string_view message, const std::source_location& where);

// Switches the logger from standard error to the daily CSV file at path, then prunes old logs
// in its folder. A failure is logged through the current output as one line, and the logger
// writes nothing after it.
void InitLogs(const std::string& path);

// The CSV line of one entry, line feed included.
std::string FormatCsvLine(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                          std::string_view sourceFile, unsigned line);

// "2024-03-05 14:07:09 +0300 MS"
std::string FormatLogTime(std::chrono::system_clock::time_point time);

// Keeps the newest `keep` entries of a logs folder (by modification time) and removes the rest.
core::VoidResult DeleteOldLogs(const std::filesystem::path& folder, std::size_t keep = 7);

// Back to standard error, closing the file; for tests that set up logging more than once.
void ResetToStderr();

// The most bytes of one value that a line carries: whatever the service sends, a line stays a few
// KiB. A longer value is cut on a character boundary and followed by "… (N bytes)".
inline constexpr std::size_t kMaxValueBytes = 4096;

namespace detail {

// Appends text, cut to kMaxValueBytes when longer.
void appendCapped(std::string& out, std::string_view text);

// Cuts what the last append added to out (from start on) to kMaxValueBytes when longer.
void capTail(std::string& out, std::size_t start);

template <class T>
void appendValue(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        appendCapped(out, std::string_view(value));
    } else if constexpr (std::is_same_v<T, Error>) {
        appendCapped(out, value.message());
    } else {
        const std::size_t start = out.size();
        fmt::format_to(std::back_inserter(out), "{}", value);
        capTail(out, start);
    }
}

// A text argument of a formatted logging call, written cut to kMaxValueBytes.
struct CappedText {
    std::string_view text;
};

template <class T>
decltype(auto) capped(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return CappedText{std::string_view(value)};
    } else if constexpr (std::is_same_v<T, Error>) {
        return CappedText{value.message()};
    } else {
        return (value);
    }
}

// The formatted message with every text argument cut to kMaxValueBytes.
template <class... Args>
std::string formatCapped(fmt::string_view format, const Args&... args) {
    return fmt::vformat(format, fmt::make_format_args(capped(args)...));
}

template <class... Args>
std::string join(const Args&... args) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", first = false, appendValue(out, args)), ...);
    return out;
}

// The first value of a joined logging call; it also remembers where the call stands.
struct FirstValue {
    template <class T>
    FirstValue(const T& value, std::source_location loc = std::source_location::current())  // NOLINT
        : where(loc) {
        appendValue(text, value);
    }
    std::string text;
    std::source_location where;
};

// A format string that also remembers where the logging call stands.
template <class... Args>
struct FormatAt {
    template <class S>
    consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
        : fmt(s), where(loc) {}
    fmt::format_string<Args...> fmt;
    std::source_location where;
};

}  // namespace detail

#define MORVIK_LOG_JOINED(name, level)                         \
    template <class... Rest>                                   \
    void name(detail::FirstValue first, const Rest&... rest) { \
        if constexpr (sizeof...(Rest) > 0) {                   \
            first.text += ' ';                                 \
            first.text += detail::join(rest...);               \
        }                                                      \
        write(level, first.text, first.where);                 \
    }

#define MORVIK_LOG_FORMATTED(name, level)                                          \
    template <class... Args>                                                       \
    void name(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) { \
        write(level, detail::formatCapped(fmt::string_view(f.fmt), args...), f.where);\
    }

MORVIK_LOG_JOINED(error, Level::error)
MORVIK_LOG_JOINED(warning, Level::warning)
MORVIK_LOG_JOINED(info, Level::info)
MORVIK_LOG_FORMATTED(errorf, Level::error)
MORVIK_LOG_FORMATTED(warningf, Level::warning)
MORVIK_LOG_FORMATTED(infof, Level::info)

#undef MORVIK_LOG_JOINED
#undef MORVIK_LOG_FORMATTED

}  // namespace morvik::log

template <>
struct fmt::formatter<morvik::log::detail::CappedText> : fmt::formatter<std::string_view> {
    auto format(const morvik::log::detail::CappedText& value, fmt::format_context& ctx) const {
        if (value.text.size() <= morvik::log::kMaxValueBytes) {
            return fmt::formatter<std::string_view>::format(value.text, ctx);
        }
        std::string cut;
        morvik::log::detail::appendCapped(cut, value.text);
        return fmt::formatter<std::string_view>::format(cut, ctx);
    }
};
