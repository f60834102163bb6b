// SPDX-License-Identifier: Apache-2.0
#pragma once

// How a program and its arguments become one Windows command line.

#include <string>
#include <string_view>
#include <vector>

namespace morvik::platform {

// The exit code of a child ended by ChildProcess::Terminate (the code "taskkill /F" leaves too).
inline constexpr unsigned kTerminatedExitCode = 1;

// One argument quoted so that the C runtime's parser (and CommandLineToArgvW) gives it back
// unchanged: left alone when it has no blank, tab, newline or quote and is not empty; otherwise in
// quotes, with the backslashes before a quote or before the closing quote doubled and every quote
// escaped.
std::string QuoteArgument(std::string_view arg);

// The program (quoted the same way) and every argument, separated by single blanks.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace morvik::platform
