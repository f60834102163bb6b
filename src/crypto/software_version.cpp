// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/software_version.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace morvik::crypto {
namespace {

// Gets a one-line description of the operating system by running a command and quoting its output
// as a Go-style string literal. The command's spec is run, its output cut to the first line, and
// that line quoted byte by byte: ASCII goes through the escape table, the rest through a strict
// UTF-8 decoder. Bytes that do not decode are written as hex escapes, so the result is valid UTF-8
// whatever the command printed.
constexpr char kHexDigits[] = "0123456789abcdef";

// Two digits, high half first: 0x1B becomes \x1b.
void appendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// A decoded character and the 2 to 4 input bytes it took, which is how far the caller moves on.
struct DecodedRune {
    char32_t rune;
    std::size_t width;
};

// Decodes one multi-byte UTF-8 sequence at the start of text (its first byte is >= 0x80).
// Overlong forms, surrogates and values above U+10FFFF are invalid, as are truncated sequences.
std::optional<DecodedRune> decodeMultiByte(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t width = 0;
    char32_t rune = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        width = 2, rune = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        width = 3, rune = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        width = 4, rune = lead & 0x07u, minimum = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above.
        return std::nullopt;
    }
    if (text.size() < width) return std::nullopt;
    for (std::size_t i = 1; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!isContinuation(byte)) return std::nullopt;
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        rune = (rune << 6) | (byte & 0x3Fu);
    }
    // The minimum catches overlong forms: C0 AF gives 0x2F, below 0x80, and is refused.
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return std::nullopt;
    return DecodedRune{rune, width};
}

// The short escapes of a Go string literal.
constexpr std::pair<char, std::string_view> kShortEscapes[] = {
    {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"},
    {'\t', "\\t"}, {'\v', "\\v"}, {'"', "\\\""}, {'\\', "\\\\"},
};

// Expects c below 0x80. The table comes first, so a line feed becomes \n and not \x0a.
void appendAsciiEscaped(std::string& out, unsigned char c) {
    for (const auto& [plain, escaped] : kShortEscapes) {
        if (c == static_cast<unsigned char>(plain)) {
            out += escaped;
            return;
        }
    }
    if (c < 0x20 || c == 0x7F) {
        appendHexByte(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

}  // namespace

platform::ProcessSpec OsVersionCommand() {
    platform::ProcessSpec spec;
#ifdef _WIN32
    // The command interpreter's banner ("Microsoft Windows [Version ...]") is its first line.
    spec.program = "cmd.exe";
#else
    spec.program = "uname";
    spec.args = {"-s", "-r", "-v", "-m"};
#endif
    spec.stdinData = std::string();
    spec.captureStdout = true;
    return spec;
}

Result<std::string> ReadOsVersionLine(const platform::ProcessSpec& command) {
    auto outcome = platform::RunProcess(command);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->exitCode != 0) {
        return fail(fmt::format("{} exited with code {}", command.program, outcome->exitCode));
    }
    return QuoteLiteral(FirstLine(outcome->stdoutData));
}

std::string_view FirstLine(std::string_view text) {
    // Without a line feed, find gives npos and the whole text is returned. The result is a view
    // into text, which must outlive it; a carriage return before the feed stays in.
    return text.substr(0, text.find('\n'));
}

std::string QuoteLiteral(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            appendAsciiEscaped(out, c);
            ++i;
            continue;
        }
        const auto decoded = decodeMultiByte(text.substr(i));
        if (!decoded) {
            // Like Go, only the offending byte is escaped; decoding resumes at the next one.
            appendHexByte(out, c);
            ++i;
            continue;
        }
        if (decoded->rune < 0xA0) {
            // C1 control characters.
            out += "\\u00";
            out += kHexDigits[decoded->rune >> 4];
            out += kHexDigits[decoded->rune & 0xF];
        } else {
            out.append(text.substr(i, decoded->width));
        }
        i += decoded->width;
    }
    out += '"';
    return out;
}

}  // namespace morvik::crypto
