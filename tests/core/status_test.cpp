// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/status.hpp"

#include <charconv>
#include <string>

#include <gtest/gtest.h>

using namespace morvik::core;

TEST(StatusText, KnownAndUnknownCodes) {
    struct Case {
        TypeMsg code;
        const char* text;
    };
    // 40022 is the first code past the named ones and -1 lies below them: both keep the number and
    // the ": " but get an empty name.
    const Case cases[] = {
        {40000, "40000: NOT_CONNECTED"},       {40001, "40001: CONNECTED"}, {40016, "40016: Token_Invalid"},
        {40019, "40019: Start_Listen_Server"}, {40020, "40020: ENTER_PIN_ON_READER"},
        {40021, "40021: AGENT_UPDATE_STATE"},  {40022, "40022: "},
        {-1, "-1: "},
    };
    for (const auto& c : cases) EXPECT_EQ(String(c.code), c.text) << c.code;
}

TEST(StatusText, EveryRowParsesBackToItsCode) {
    for (TypeMsg code = 40000; code <= 40021; ++code) {
        const std::string text = String(code);
        const auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos);
        // A row without a name ends right after ": ". "40022: " has its colon at 5 and a size of
        // 7, and 7 > 7 fails.
        ASSERT_GT(text.size(), colon + 2) << "row " << code << " has no name";
        // The result of from_chars is not looked at: if nothing parses, this 0 stays and differs
        // from every code in the loop.
        int parsed = 0;
        std::from_chars(text.data(), text.data() + colon, parsed);
        EXPECT_EQ(parsed, code);
    }
}

TEST(ErrorCodeText, KnownUnknownAndNegative) {
    struct Case {
        std::int32_t code;
        std::string text;
    };
    // Unlike String, which leaves the name empty, an unknown code here reads "Unknown err",
    // whether it is negative or above the known range.
    const Case cases[] = {
        {50000, "50000: AGENT_INTERNAL_ERROR"}, {50001, "50001: Невозможно подключиться к серверу"},
        {50017, "50017: ERROR_CANT_FIND_CERT"}, {50020, "50020: ERROR_CANT_UPDATE_CERTS"},
        {12345, "12345: Unknown err"},          {-7, "-7: Unknown err"},
        {60008, "60008: Unknown err"},
    };
    for (const auto& c : cases) EXPECT_EQ(GetErrCodeToString(c.code), c.text) << c.code;
    // The size counts UTF-8 bytes: 30 Cyrillic letters of two bytes each and 3 spaces make 63, so
    // text stored in another encoding would fail here.
    EXPECT_EQ(GetErrCodeToString(50001).size() - std::string("50001: ").size(), 63U);
}

TEST(ErrorWithIntCode, ErrorIsMessageAloneToStringIsCodeText) {
    // The two texts are independent: Error() gives back the message as passed in, while ToString()
    // looks up the code and ignores the message, even when the code is unknown.
    const ErrorWithIntCode e{50017, Error("no such certificate: 7")};
    EXPECT_EQ(e.Error(), "no such certificate: 7");
    EXPECT_EQ(e.ToString(), "50017: ERROR_CANT_FIND_CERT");
    const ErrorWithIntCode provider{60008, Error("60008: wrong password")};
    EXPECT_EQ(provider.ToString(), "60008: Unknown err");
}

TEST(ThreadMsgProcessing, BuiltFromStatusCode) {
    const auto msg = MakeStatusMsg(OLD_AGENT_VERSION, "http://x/dl", "7.0");
    EXPECT_EQ(msg.Status, "40002: OLD_AGENT_VERSION");
    EXPECT_EQ(msg.ErrorMsg, "http://x/dl");
    EXPECT_EQ(msg.NumberFieldMsg, "7.0");
    // Arguments left out become empty strings.
    EXPECT_EQ(MakeStatusMsg(CONNECTED), (ThreadMsgProcessing{"40001: CONNECTED", "", ""}));
}
