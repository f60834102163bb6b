#include "morvik/core/clock.hpp"

#include <array>

namespace morvik::core {

Clock SystemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::tm LocalTime(TimePoint t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

std::string FormatLocal(TimePoint t, const char* strftimeFormat) {
    const std::tm tm = LocalTime(t);
    std::array<char, 128> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), strftimeFormat, &tm);
    return std::string(buf.data(), n);
}

std::string FileDate(TimePoint t) {
    return FormatLocal(t, "%Y-%m-%d");
}

std::optional<TimePoint> ParseLocal(std::string_view text, const char* strptimeFormat) {
    const std::string owned(text);
    std::tm tm{};
    const char* end = strptime(owned.c_str(), strptimeFormat, &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    // strptime also takes one-digit fields and leading blanks: only the text that the same layout
    // writes back counts.
    std::array<char, 128> written{};
    const std::size_t n = std::strftime(written.data(), written.size(), strptimeFormat, &tm);
    if (std::string_view(written.data(), n) != text) return std::nullopt;
    // Nor may mktime move an impossible date (30 February) or a leap second to another day.
    const std::chrono::year_month_day date{std::chrono::year{tm.tm_year + 1900},
                                           std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                           std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    if (!date.ok() || tm.tm_sec > 59) return std::nullopt;
    tm.tm_isdst = -1;  // let the zone rules decide
    const std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace morvik::core
