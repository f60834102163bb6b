// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvik::core {

using TimePoint = std::chrono::system_clock::time_point;

// Source of "now"; tests pass a fixed or stepping clock.
using Clock = std::function<TimePoint()>;
Clock SystemClock();

// Local calendar time of a time point.
std::tm LocalTime(TimePoint t);

// strftime of the local time of t.
std::string FormatLocal(TimePoint t, const char* strftimeFormat);

// "2024-03-05": the local date, as used in file names.
std::string FileDate(TimePoint t);

// Reads a local date and time written exactly in the given layout: the whole text, every field at
// its full width, no blanks added, a real calendar date. Anything else gives nothing.
std::optional<TimePoint> ParseLocal(std::string_view text, const char* strptimeFormat);

}  // namespace morvik::core
