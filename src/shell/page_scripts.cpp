// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/page_scripts.hpp"

#include <cstdint>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "morvik/core/json_record.hpp"

namespace morvik::shell {

namespace {

// Builds the JSON messages and the script calls that carry call answers, events and drag settings
// into the page. CallAnswerJson and EventJson make JSON text; CallbackScript and EventScript wrap
// such text in a string literal, so it is escaped a second time for the script. That escaping runs
// through EscapeForScript, which decodes UTF-8 into code points, decides for each how to write it,
// and encodes it again. Malformed input therefore reaches the page as replacement characters, not
// as broken UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i], advancing i; malformed bytes give U+FFFD.
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; a lower result means an overlong encoding,
    // such as C0 80 for zero, and is rejected at the end.
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text consumes just its first byte, so decoding resumes
    // at the next one and the loop in EscapeForScript still advances.
    if (i + len > text.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += len;
    // The sequence is well formed here and already skipped as a whole, so an overlong form, a
    // surrogate or a value beyond Unicode yields one replacement character, not one per byte.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

bool Printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    // Line and paragraph separators end a line inside a script string in older engines; the byte
    // order mark and non-characters are invisible.
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
    return true;
}

// The reverse of NextCodePoint, whose results stay within 0x10FFFF, so four bytes are enough.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUnicodeEscape(std::string& out, char32_t cp, bool upper) {
    // Every escaped character lies in the basic plane (controls, separators, specials).
    out += upper ? fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp))
                 : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
}

// Writes text as the inside of a script string literal.
template <class NeedsUnicodeEscape>
std::string EscapeForScript(std::string_view text, std::string_view backslashed, NeedsUnicodeEscape needsEscape,
                            bool upper) {
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = NextCodePoint(text, i);
        // The range test must precede the cast: U+0122 cut down to one byte is 0x22 and would pass
        // for a double quote.
        if (cp < 0x80 && backslashed.find(static_cast<char>(cp)) != std::string_view::npos) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (!Printable(cp) || needsEscape(cp)) {
            AppendUnicodeEscape(out, cp, upper);
        } else {
            AppendUtf8(out, cp);
        }
    }
    return out;
}

}  // namespace

std::string CallAnswerJson(const CallOutcome& outcome, std::string_view callbackId) {
    std::string out = "{\"result\":";
    // resultJson goes in as it is, so it must already be valid JSON; with an error set it is
    // ignored and the result is null.
    out += outcome.error.empty() ? outcome.resultJson : "null";
    out += ",\"error\":";
    core::json::detail::AppendString(out, outcome.error);
    out += ",\"callbackid\":";
    core::json::detail::AppendString(out, callbackId);
    out += '}';
    return out;
}

// The literal uses double quotes, so those and backslashes get a backslash: {"result":1} is
// written as {\"result\":1}. The script engine undoes this layer and Callback receives the JSON
// text as a string.
std::string CallbackScript(std::string_view answerJson) {
    return "window.zarvo.Callback(\"" +
           EscapeForScript(answerJson, "\\\"", [](char32_t) { return false; }, false) + "\");";
}

std::string EventJson(std::string_view name, const boost::json::array& data) {
    std::string out = "{\"name\":";
    core::json::detail::AppendString(out, name);
    out += ",\"data\":";
    // An event without data carries null, not an empty array.
    out += data.empty() ? std::string("null") : boost::json::serialize(data);
    out += '}';
    return out;
}

std::string EventScript(std::string_view eventJson) {
    const auto special = [](char32_t cp) { return cp == '<' || cp == '>' || cp == '&' || cp == '='; };
    return "window.zarvo.EventsNotify('" + EscapeForScript(eventJson, "\\'\"", special, true) + "');";
}

std::string DragPropertiesScript(std::string_view property, std::string_view value) {
    const auto none = [](char32_t) { return false; };
    return "window.zarvo.setCSSDragProperties('" + EscapeForScript(property, "\\'", none, true) + "', '" +
           EscapeForScript(value, "\\'", none, true) + "');";
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace morvik::shell
