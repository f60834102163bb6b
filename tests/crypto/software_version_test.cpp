// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/software_version.hpp"

#include <string>

#include <gtest/gtest.h>

namespace morvik::crypto {
namespace {

struct QuoteCase {
    const char* name;
    // A std::string, not a char pointer, because one case holds a zero byte that would end a C
    // string early.
    std::string input;
    std::string quoted;
};

class QuoteLiteralTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteLiteralTest, MatchesGoQuotedForm) {
    EXPECT_EQ(QuoteLiteral(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteLiteralTest,
    ::testing::Values(QuoteCase{"Empty", "", R"("")"},
                      QuoteCase{"PlainAscii", "Linux 6.1.0-18-amd64 x86_64", R"("Linux 6.1.0-18-amd64 x86_64")"},
                      QuoteCase{"QuoteAndBackslash", R"(say "hi" C:\dir)", R"("say \"hi\" C:\\dir")"},
                      QuoteCase{"CarriageReturnKept", "Microsoft Windows [Version 10.0.19045.3930]\r",
                                R"("Microsoft Windows [Version 10.0.19045.3930]\r")"},
                      QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                      QuoteCase{"OtherControlsAsHex", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0'),
                                R"("\x01\x1f\x7f\x00")"},
                      QuoteCase{"CyrillicUnchanged", "Версия 10", R"("Версия 10")"},
                      QuoteCase{"FourByteRuneUnchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
                      QuoteCase{"C1ControlAsUnicodeEscape", "a\xC2\x85z", R"("a\u0085z")"},
                      QuoteCase{"InvalidByte", "a\xFFz", R"("a\xffz")"},
                      QuoteCase{"LoneContinuationBytes", "\x80\xBF", R"("\x80\xbf")"},
                      QuoteCase{"TruncatedSequenceThenAscii",
                                "\xD0"
                                "A",
                                R"("\xd0A")"},
                      QuoteCase{"TruncatedAtEnd", "\xE2\x82", R"("\xe2\x82")"},
                      QuoteCase{"OverlongSlash", "\xC0\xAF", R"("\xc0\xaf")"},
                      QuoteCase{"EncodedSurrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
                      QuoteCase{"BeyondUnicode", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
                      QuoteCase{"InvalidByteBeforeValidCyrillic", "\xFF\xD0\x96", "\"\\xff\xD0\x96\""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(FirstLine, EverythingBeforeTheFirstLineFeed) {
    // Only the line feed cuts, so a carriage return before it stays in the result; text that
    // starts with a line feed gives an empty first line.
    const struct {
        std::string_view text;
        std::string_view first;
    } cases[] = {
        {"one\ntwo\n", "one"}, {"one\r\ntwo", "one\r"}, {"no line feed", "no line feed"}, {"", ""}, {"\nlater", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstLine(c.text), c.first) << c.text;
}

TEST(SoftwareVersionStruct, FormatsLikeTheStartUpLogRecord) {
    // The first field already carries its quotes and is printed as it stands; the second gets
    // none.
    EXPECT_EQ(fmt::format("{}", SoftwareVersionStruct{R"("Linux 6.1")", "1.2.3"}), R"({"Linux 6.1" 1.2.3})");
}

}  // namespace
}  // namespace morvik::crypto
