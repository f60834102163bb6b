// SPDX-License-Identifier: Apache-2.0
// Fixed texts of the protocol and the health answer's time text.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "morvik/service/protocol.hpp"
#include "morvik/testing/support.hpp"

namespace {

using namespace morvik::service;

// Pins the exact bytes of the agent's protocol messages, endpoint URLs and authorization value,
// and the time text that AgentTime builds. The message tests compare whole strings, so spacing
// counts. The time tests set a zone through the fixture first, since both AgentTime and the
// expected zone name depend on it.
TEST(ProtocolTexts, AgentMessagesAreFixedTextsWithOneDecimal) {
    EXPECT_EQ(GetTokenRequest(6.7), R"({"cmd": "get-token", "agent_version": 6.7})");
    EXPECT_EQ(GetUserRequest(6.7), R"({"cmd": "get_user", "agent_version": 6.7})");
    EXPECT_EQ(GetVersionRequest(6.7), R"({"cmd": "get_version", "agent_version": 6.7})");
    EXPECT_EQ(GetVersionRequest(10), R"({"cmd": "get_version", "agent_version": 10.0})");

    // One decimal exactly as printf's "%.1f" rounds it.
    for (double version : {0.05, 0.25, 6.75, 6.649999, 6.96, 123.45}) {
        char buf[64];
        // 0.25 and 6.75 are exact in binary and so true ties, while 6.649999 lies just below one;
        // taking the expectation from snprintf avoids hard-coding a tie rule.
        std::snprintf(buf, sizeof buf, R"({"cmd": "get-token", "agent_version": %.1f})", version);
        EXPECT_EQ(GetTokenRequest(version), buf) << version;
    }
}

TEST(ProtocolTexts, FixedAnswersAndEndpoints) {
    EXPECT_EQ(LogoutAnswer, R"({"cmd": "logout", "status": "connection close"})");
    EXPECT_EQ(EncodeFailureAnswer(), R"({"cmd": "error", "value": "50000: AGENT_INTERNAL_ERROR"})");
    // Encoded messages have no space after colons and commas, unlike the fixed texts above.
    EXPECT_EQ(EncodeMessage(UnknownCommandAnswer()).value(), R"({"cmd":"error","value":"Unknown message"})");
    EXPECT_EQ(EncodeMessage(InternalErrorAnswer()).value(), R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})");

    EXPECT_EQ(EndpointUrl("wss", "sign.example.by", TokenEndpointPath), "wss://sign.example.by/agent/token/");
    EXPECT_EQ(EndpointUrl("ws", "localhost:8765", CommandEndpointPath), "ws://localhost:8765/agent/provider/");
    EXPECT_EQ(AuthorizationHeader, "Authorization");
    EXPECT_EQ(AuthorizationValue("abc.def"), "JWT abc.def");
}

// Sets TZ for one test and puts the previous value back.
// The expected text with the zone's name as the C library gives it: on Windows that is its own
// reading of TZ (Wine's keeps only two letters of the name).
std::string withZoneName(std::string expected) {
#ifdef _WIN32
    // Keeps everything through the last space, so "... +0300 MSK" becomes "... +0300 " before the
    // name is appended. The zone must already be set.
    expected.erase(expected.rfind(' ') + 1);
    expected += _tzname[0];
#endif
    return expected;
}

class AgentTimeTest : public ::testing::Test {
protected:
    // On a repeated call emplace destroys the held ScopedTz before building the next, so two never
    // overlap; the last one goes with the fixture.
    void UseZone(const char* tz) { zone_.emplace(tz); }

private:
    std::optional<morvik::testing::ScopedTz> zone_;
};

TEST_F(AgentTimeTest, FractionKeepsUpToSevenDigitsWithoutTrailingZeros) {
    using namespace std::chrono;
    // POSIX TZ offsets are reversed: "MSK-3" lies three hours east of UTC, giving +0300.
    UseZone("MSK-3");
    const sys_seconds base = sys_days{2024y / March / 5} + 11h + 7min + 9s;  // 14:07:09 in Moscow
    struct Case {
        nanoseconds fraction;
        const char* expected;
    };
    // Digits past 100 ns are cut, not rounded: 99ns leaves no fraction or dot, and 999999999ns
    // stays within the same second.
    const Case cases[] = {
        {0ns, "2024-03-05 14:07:09 +0300 MSK"},
        {123456700ns, "2024-03-05 14:07:09.1234567 +0300 MSK"},
        {123456789ns, "2024-03-05 14:07:09.1234567 +0300 MSK"},
        {100ms, "2024-03-05 14:07:09.1 +0300 MSK"},
        {500ns, "2024-03-05 14:07:09.0000005 +0300 MSK"},
        {99ns, "2024-03-05 14:07:09 +0300 MSK"},
        {999999999ns, "2024-03-05 14:07:09.9999999 +0300 MSK"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentTime(base + c.fraction), withZoneName(c.expected));
    }
}

TEST_F(AgentTimeTest, OffsetAndAbbreviationFollowTheZone) {
    using namespace std::chrono;
    // Half past midnight UTC on New Year's Day makes a western zone fall back into the previous
    // year: minus five hours gives 19:30 on 2023-12-31.
    const sys_seconds base = sys_days{2024y / January / 1} + 0h + 30min;
    struct Case {
        const char* tz;
        const char* expected;
    };
    const Case cases[] = {
        {"UTC0", "2024-01-01 00:30:00.25 +0000 UTC"},
        {"EST5", "2023-12-31 19:30:00.25 -0500 EST"},
        {"NPT-5:45", "2024-01-01 06:15:00.25 +0545 NPT"},
    };
    for (const auto& c : cases) {
        UseZone(c.tz);
        EXPECT_EQ(AgentTime(base + 250ms), withZoneName(c.expected)) << c.tz;
    }
}

}  // namespace
