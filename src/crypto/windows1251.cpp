// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/windows1251.hpp"

#include <cerrno>
#include <fstream>

#include "morvik/core/log.hpp"
#include "morvik/platform/fd_io.hpp"
#include "morvik/platform/file_io.hpp"

namespace morvik::crypto {
namespace {

// The characters of bytes 0x80 to 0xFF; the one unassigned byte, 0x98, reads as U+FFFD.
constexpr char16_t kHighHalf[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Writes one to three bytes by the size of c: 0x0410 becomes D0 90 and 0x2116 becomes E2 84 96. A
// surrogate would be encoded as it stands, so c must be a whole character, as the table's entries
// are.
void appendUtf8(std::string& out, char16_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The file's lines, each followed by one line feed, up to the first line that is too long.
Result<std::string> readLines(const std::string& path) {
    std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
    if (!in) return fail(fmt::format("open {}: {}", path, platform::ErrnoText(errno)));
    std::string buffer;
    std::string line;
    while (true) {
        line.clear();
        bool sawFeed = false;
        bool tooLong = false;
        char c = 0;
        while (in.get(c)) {
            if (c == '\n') {
                sawFeed = true;
                break;
            }
            // Tested after the line feed, so a line of exactly kMaxLogLineBytes is accepted and
            // one more byte is too long. A carriage return counts towards the limit.
            if (line.size() == kMaxLogLineBytes) {
                tooLong = true;
                break;
            }
            line += c;
        }
        // Comes before the partial line is used, so a read error fails the call instead of passing
        // for the end of the file.
        if (in.bad()) return fail(fmt::format("read {}: {}", path, platform::ErrnoText(errno)));
        // The long line and everything after it are left out without an error; the lines before it
        // are returned.
        if (tooLong) break;
        if (!sawFeed && line.empty()) break;  // end of file
        // Dropped only as part of a CR LF pair: a carriage return that ends the file without a
        // feed is kept.
        if (!line.empty() && line.back() == '\r' && sawFeed) line.pop_back();
        buffer += line;
        buffer += '\n';
        // The last line had no feed but has just been given one: "a\nb" comes back as "a\nb\n".
        if (!sawFeed) break;
    }
    return buffer;
}

}  // namespace

Result<std::string> DecodeWindows1251(std::string_view bytes) {
    std::string out;
    // An estimate, not a limit: Cyrillic letters take two bytes, but characters such as 0x2116
    // take three and the string then grows.
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // ASCII maps to itself; the rest is looked up from 0x80 on, so byte 0xC0 reads entry 0x40,
        // which is 0x0410.
        appendUtf8(out, value < 0x80 ? static_cast<char16_t>(value) : kHighHalf[value - 0x80]);
    }
    return out;
}

Result<std::string> readWindows1251File(const std::string& path) {
    log::info("reading windows1251 file...");
    auto lines = readLines(path);
    // Splitting before decoding works because line feed and carriage return are the same single
    // bytes in Windows-1251. A read error is passed on unchanged.
    auto text = lines ? DecodeWindows1251(*lines) : Result<std::string>(std::unexpected(lines.error()));
    if (text) {
        log::info("Finished reading windows1251 file successfully");
    } else {
        log::error("Error while reading windows1251 file:", text.error());
    }
    return text;
}

}  // namespace morvik::crypto
