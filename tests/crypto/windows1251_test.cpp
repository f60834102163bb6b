// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/windows1251.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace morvik::crypto {
namespace {

using morvik::testing::LogCapture;
using morvik::testing::TempDir;

struct LogCase {
    std::string name;
    std::string bytes;
    std::string text;
};

// The byte as the system's own code-page tables decode it, as UTF-8.
std::string systemDecoding(unsigned char byte) {
    const char in = static_cast<char>(byte);
#ifdef _WIN32
    wchar_t wide[2] = {};
    // With this flag a byte that has no mapping gives n = 0 instead of a substitute character.
    const int n = ::MultiByteToWideChar(1251, MB_ERR_INVALID_CHARS, &in, 1, wide, 2);
    char out[8] = {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, n, out, sizeof out, nullptr, nullptr);
    return std::string(out, static_cast<std::size_t>(size));
#else
    iconv_t cd = iconv_open("UTF-8", "WINDOWS-1251");
    char out[8] = {};
    char* inPtr = const_cast<char*>(&in);
    char* outPtr = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // The length is the space used, not a search for a terminator: 0xC0 becomes two bytes, outLeft
    // drops from 8 to 6, and 8 - 6 = 2. Byte 0 therefore yields a one-character string, not an
    // empty one.
    return rc == static_cast<std::size_t>(-1) ? std::string() : std::string(out, sizeof out - outLeft);
#endif
}

TEST(DecodeWindows1251, EveryByteAsTheSystemDecodesIt) {
    // The counter is wider than a byte; an unsigned char would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned byte = 0; byte < 256; ++byte) {
        if (byte == 0x98) continue;  // unassigned: a row below
        EXPECT_EQ(DecodeWindows1251(std::string(1, static_cast<char>(byte))).value(),
                  systemDecoding(static_cast<unsigned char>(byte)))
            << "byte " << byte;
    }
}

TEST(ReadWindows1251File, LineRulesAndDecoding) {
    const std::string longLine(kMaxLogLineBytes, 'x');
    // Expected texts end each line with one LF, added even when the file lacks it. For "a\r\r\n"
    // the LF and one CR go, "a\r" stays, and the LF is put back.
    const LogCase cases[] = {
        {"empty file", "", ""},
        {"two CRLF lines", "\xCF\xEE\xE4\xEF\xE8\xF1\xFC\r\nOK\r\n", "Подпись\nOK\n"},
        {"capital A", "\xC0", "А\n"},
        {"last line without feed", "a\nb", "a\nb\n"},
        {"bare CR kept inside a line", "a\rb\r\n", "a\rb\n"},
        {"only one CR dropped", "a\r\r\n", "a\r\n"},
        {"empty lines kept", "\n\r\n\n", "\n\n\n"},
        {"unassigned byte", "\x98", "\xEF\xBF\xBD\n"},
        {"line at the limit", longLine + "\n", longLine + "\n"},
        {"too long line ends the reading", "first\r\n" + longLine + "y\nlast\n", "first\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.write("log.txt", c.bytes);
        const auto text = readWindows1251File(path);
        ASSERT_TRUE(text.has_value()) << c.name;
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

TEST(ReadWindows1251File, AMegabyteLineWithoutFeedIsCutOffQuietly) {
    TempDir dir;
    // 1 << 20 is 1,048,576 bytes with no line feed; the result must still be a value, holding just
    // the line before.
    const auto path = dir.write("log.txt", "ok\r\n" + std::string(1 << 20, '\xE0'));
    const auto text = readWindows1251File(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "ok\n");
}

TEST(ReadWindows1251File, LogsStartAndEnd) {
    TempDir dir;
    LogCapture capture;
    ASSERT_TRUE(readWindows1251File(dir.write("a.log", "x\r\n")).has_value());
    const auto missing = readWindows1251File(dir.file("missing.log"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("missing.log"), std::string::npos);
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "reading windows1251 file...");
    EXPECT_EQ(messages[1], "Finished reading windows1251 file successfully");
    EXPECT_EQ(messages[2], "reading windows1251 file...");
    // rfind from position 0 tests the prefix only, since the rest of the message varies.
    EXPECT_EQ(messages[3].rfind("Error while reading windows1251 file: open ", 0), 0u) << messages[3];
}

TEST(ReadWindows1251File, TheFileCanBeDeletedRightAfter) {
    TempDir dir;
    const auto path = dir.write("a.log", "\xC0\r\n");
    ASSERT_TRUE(readWindows1251File(path).has_value());
    // On Windows a handle left open by the reader can make this removal fail.
    EXPECT_TRUE(std::filesystem::remove(path));
}

}  // namespace
}  // namespace morvik::crypto
