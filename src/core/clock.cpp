// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/clock.hpp"

#include <array>

#ifdef _WIN32
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>
#endif

namespace morvik::core {

Clock SystemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::tm LocalTime(TimePoint t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    return tm;
}

#ifdef _WIN32
namespace {

// The Windows C library writes the zone's name for %z; the offset ("+0300") is put in first.
std::string withZoneOffset(const char* format, TimePoint t, std::tm local) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    const long long offsetMinutes = (static_cast<long long>(_mkgmtime(&local)) - secs) / 60;
    const long long size = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::array<char, 8> offset{};
    std::snprintf(offset.data(), offset.size(), "%c%02lld%02lld", offsetMinutes < 0 ? '-' : '+', size / 60,
                  size % 60);
    std::string out;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'z') {
            out += offset.data();
            ++p;
        } else if (p[0] == '%' && p[1] != '\0') {
            out += p[0];
            out += *++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace
#endif

std::string FormatLocal(TimePoint t, const char* strftimeFormat) {
    const std::tm tm = LocalTime(t);
#ifdef _WIN32
    const std::string format = withZoneOffset(strftimeFormat, t, tm);
    strftimeFormat = format.c_str();
#endif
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
#ifdef _WIN32
    // No strptime in the Windows C library: the C++ one reads the same fields.
    std::istringstream in(owned);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, strptimeFormat);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
#else
    const char* end = strptime(owned.c_str(), strptimeFormat, &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
#endif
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
