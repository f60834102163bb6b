// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/json_record.hpp"

#include <array>
#include <cmath>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "morvik/core/secret.hpp"
#include "morvik/core/wiping_memory.hpp"

namespace morvik::core::json {

namespace {

constexpr std::string_view kTooDeepMessage = "invalid JSON: nested deeper than 1000 levels";
static_assert(kMaxDepth == 1000, "the message names the depth");

}  // namespace

bool IsNestedTooDeep(const Error& error) {
    return error.message() == kTooDeepMessage;
}

namespace detail {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when the bytes there are not one
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at text[i] (which is the backslash), or -1.
int EscapedUnit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = HexValue(text[k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Appends the UTF-8 sequence that starts at text[i], or U+FFFD when the byte there does not start
// one; returns the index just after what it consumed.
std::size_t CopyUtf8OrReplace(std::string& out, std::string_view text, std::size_t i) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
        out += kReplacementCharacter;
        return i + 1;
    }
    out.append(text.substr(i, length));
    return i + length;
}

bool IsHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Whether the text holds bytes that are not UTF-8 or an escaped surrogate (paired or not).
bool NeedsRepair(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8SequenceLength(text, i);
            if (length == 0) return true;
            i += length - 1;
        } else if (c == '\\' && i + 1 < text.size()) {
            const int unit = EscapedUnit(text, i);
            if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) return true;
            ++i;  // skip the escaped character, which may be a backslash
        }
    }
    return false;
}

// The text with each byte that is not part of valid UTF-8 replaced by U+FFFD, and each escaped
// surrogate that is not half of a pair ("\ud800" alone) replaced by "\ufffd", as common JSON
// readers do. Escapes are only found inside strings, where a backslash always starts one.
std::string RepairText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool inString = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i = CopyUtf8OrReplace(out, text, i);
            continue;
        }
        if (c == '"') {
            inString = !inString;
        } else if (inString && c == '\\' && i + 1 < text.size()) {
            const int unit = EscapedUnit(text, i);
            if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
                out.append(text.substr(i, 12));
                i += 12;
            } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
                out += "\\ufffd";
                i += 6;
            } else {
                out.append(text.substr(i, 2));
                i += 2;
            }
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i = CopyUtf8OrReplace(out, text, i);
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void AppendInt(std::string& out, std::int64_t value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
}

// fmt's "{}" gives the shortest text that reads back as the same value of the argument's own type,
// so a float 6.7 is written 6.7 rather than the digits of its double widening.
bool AppendFloat(std::string& out, float value) {
    if (!std::isfinite(value)) return false;
    fmt::format_to(std::back_inserter(out), "{}", value);
    return true;
}

bool AppendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) return false;
    fmt::format_to(std::back_inserter(out), "{}", value);
    return true;
}

bool KeysEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "text";
        case boost::json::kind::array:
            return "list";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

std::unexpected<Error> WrongType(std::string_view key, std::string_view expected, const boost::json::value& v) {
    if (key.empty()) return fail(fmt::format("cannot decode JSON {} into {}", KindName(v), expected));
    return fail(fmt::format("cannot decode JSON {} into {} field \"{}\"", KindName(v), expected, key));
}

std::unexpected<Error> OutOfRange(std::string_view key, std::string_view type) {
    return fail(fmt::format("JSON number for field \"{}\" does not fit {}", key, type));
}

Result<boost::json::value> Parse(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    std::string repaired;
    if (NeedsRepair(text)) {
        repaired = RepairText(text);
        text = repaired;
    }
    // A record may hold a password or a token: it is decoded on memory that is overwritten when
    // freed, and the repaired copy is overwritten too.
    boost::system::error_code ec;
    boost::json::value v = ParseOnWipingMemory(text, ec, options);
    Wipe(repaired);
    if (ec == boost::json::error::too_deep) return fail(std::string(kTooDeepMessage));
    if (ec) return fail("invalid JSON: " + ec.message());
    return v;
}

}  // namespace detail
}  // namespace morvik::core::json
