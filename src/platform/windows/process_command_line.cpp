// SPDX-License-Identifier: Apache-2.0
#include "process_command_line.hpp"

namespace morvik::platform {

std::string QuoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes 1 * 2 + 1 = 3: a doubled pair, plus one that
            // escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes not followed by a quote are literal, so C:\a b keeps its single one.
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // they come before the closing quote
    out += '"';
    return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = QuoteArgument(program);
    for (const auto& arg : args) {
        line += ' ';
        line += QuoteArgument(arg);
    }
    return line;
}

}  // namespace morvik::platform
