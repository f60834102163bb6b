// SPDX-License-Identifier: Apache-2.0
// The parts of the terminal module that are the same on every system.

#include "terminal.hpp"

namespace morvik::console {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A position past the end fails, so a sequence cut short by the end of the text is malformed.
bool continuation(std::string_view text, std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
    if (at >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[at]);
    return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at `at` with a byte of 0x80 or
// above; 0 when none does.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // C0 and C1 are left out as leads because they could only encode ASCII in an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(text, at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // A second byte below A0 after E0 would be overlong, and one above 9F after ED would give
        // a surrogate (U+D800 to U+DFFF).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(text, at + 1, low, high) && continuation(text, at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF, so overlong forms and values beyond
        // Unicode fail.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(text, at + 1, low, high) && continuation(text, at + 2) && continuation(text, at + 3) ? 4
                                                                                                                 : 0;
    }
    return 0;
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                out += kReplacement;
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        const std::size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Only one byte is skipped, so the next is judged afresh: E2 41 gives U+FFFD and then
            // A.
            ++at;
            continue;
        }
        // U+0080..U+009F are the C1 controls (CSI among them).
        const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (c1) {
            out += kReplacement;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

// Complete lines go out before the end is reported, so input that ended with several lines
// buffered still yields them one per call; nullopt tells Read to fetch more.
std::optional<LineReader::Outcome> LineReader::takeBuffered(std::string& line) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        line.assign(buffer, 0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer.erase(0, nl + 1);
        return Outcome::line;
    }
    if (ended || fd < 0) {
        if (buffer.empty()) return Outcome::ended;
        // The swap leaves the caller's old text in buffer, which must be cleared or it would come
        // back as another line.
        line.swap(buffer);  // a last line without its line feed
        buffer.clear();
        return Outcome::line;
    }
    return std::nullopt;
}

}  // namespace morvik::console
