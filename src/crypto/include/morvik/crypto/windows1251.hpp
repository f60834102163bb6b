// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "morvik/error.hpp"

namespace morvik::crypto {

// A line longer than this ends the reading of a utility log; the lines before it are kept.
inline constexpr std::size_t kMaxLogLineBytes = 65535;

// Windows-1251 bytes as UTF-8. Every byte has a character; the one unassigned byte (0x98) reads as
// U+FFFD.
Result<std::string> DecodeWindows1251(std::string_view bytes);

// The utility's log at path, in lines, as UTF-8: each line ends with one line feed, a carriage
// return before a line feed is dropped, and a line longer than kMaxLogLineBytes ends the reading.
// Fails only when the file cannot be read or decoded.
Result<std::string> readWindows1251File(const std::string& path);

}  // namespace morvik::crypto
