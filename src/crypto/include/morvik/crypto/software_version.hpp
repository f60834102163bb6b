// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "morvik/error.hpp"
#include "morvik/platform/process.hpp"

namespace morvik::crypto {

// Versions reported at start-up. JSON names: "os_version", "avest_version".
struct SoftwareVersionStruct {
    std::string OsVersion;  // the quoted first line of the system's version banner
    std::string AvestVersion;

    friend bool operator==(const SoftwareVersionStruct&, const SoftwareVersionStruct&) = default;
};

// The command whose first output line names the operating system: `uname -s -r -v -m`, on Windows
// the command interpreter "cmd.exe" with no arguments (its banner).
platform::ProcessSpec OsVersionCommand();

// Runs the command (empty standard input, standard output captured) and returns the quoted first
// line of its output. Fails when the command cannot be run or exits with a non-zero code.
Result<std::string> ReadOsVersionLine(const platform::ProcessSpec& command = OsVersionCommand());

// Everything before the first line feed; a carriage return before it stays.
std::string_view FirstLine(std::string_view text);

// The text as a double-quoted literal in Go's %q form: quotes, backslashes and control characters
// escaped (\a \b \f \n \r \t \v, others as \xhh; C1 controls as \u00hh), every byte that is not
// part of valid UTF-8 as \xhh, all other characters unchanged.
std::string QuoteLiteral(std::string_view text);

}  // namespace morvik::crypto

// "{<os version> <avest version>}", the way the record appears in the start-up log.
template <>
struct fmt::formatter<morvik::crypto::SoftwareVersionStruct> : fmt::formatter<std::string_view> {
    auto format(const morvik::crypto::SoftwareVersionStruct& v, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{{{} {}}}", v.OsVersion, v.AvestVersion);
    }
};
