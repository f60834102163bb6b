// SPDX-License-Identifier: Apache-2.0
#include "flags.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace morvik::app;

namespace {
const std::string kDefaultHost = "service.example:443";
}

TEST(StartupFlags, Treatments) {
    struct Case {
        std::vector<std::string> args;
        StartupOptions expected;
    };
    // Expected values follow the field order of StartupOptions: noSSL, host, agentHostName, mode.
    // Rows that give no mode, or only spaces, expect the fallback "avcmut4", while "Fake" keeps
    // its capital because the treatment only strips spaces.
    const Case cases[] = {
        {{}, {false, kDefaultHost, "", "avcmut4"}},
        {{"-noSSL"}, {true, kDefaultHost, "", "avcmut4"}},
        {{"--noSSL=false", "-hst=a.b"}, {false, "a.b", "", "avcmut4"}},
        {{"-noSSL=1", "-hst", "  host .example:8080 "}, {true, "host.example:8080", "", "avcmut4"}},
        {{"-hst", "    "}, {false, kDefaultHost, "", "avcmut4"}},
        {{"-mode", " fake "}, {false, kDefaultHost, "", "fake"}},
        {{"-mode=   "}, {false, kDefaultHost, "", "avcmut4"}},
        {{"-mode=Fake"}, {false, kDefaultHost, "", "Fake"}},
        {{"-agentHstName", " my agent "}, {false, kDefaultHost, " my agent ", "avcmut4"}},
        // A text flag takes the next argument even when it looks like a flag.
        {{"-hst", "-noSSL"}, {false, "-noSSL", "", "avcmut4"}},
        // A boolean never takes the next argument; parsing stops at the first non-flag.
        {{"-noSSL", "false", "-mode=fake"}, {true, kDefaultHost, "", "avcmut4"}},
        {{"--", "-noSSL"}, {false, kDefaultHost, "", "avcmut4"}},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseStartupFlags("morvik", c.args, kDefaultHost);
        // A row that asks for an exit returns before host and mode are treated, so comparing its
        // options would only add noise.
        ASSERT_FALSE(parsed.exit) << parsed.message;
        const std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.options.noSSL, c.expected.noSSL) << where;
        EXPECT_EQ(parsed.options.host, c.expected.host) << where;
        EXPECT_EQ(parsed.options.agentHostName, c.expected.agentHostName) << where;
        EXPECT_EQ(parsed.options.mode, c.expected.mode) << where;
    }
}

TEST(StartupFlags, BadCommandLinesExitWithUsage) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // The message is the part before the usage, with its line break; help has none, so its text
    // must start with the usage itself. "-NOSSL" shows that names are matched by case.
    const Case cases[] = {
        {{"-unknown"}, 2, "flag provided but not defined: -unknown\n"},
        {{"-NOSSL"}, 2, "flag provided but not defined: -NOSSL\n"},
        {{"-noSSL=maybe"}, 2, "invalid boolean value \"maybe\" for -noSSL: parse error\n"},
        {{"-hst"}, 2, "flag needs an argument: -hst\n"},
        {{"---hst=x"}, 2, "bad flag syntax: ---hst=x\n"},
        {{"-=x"}, 2, "bad flag syntax: -=x\n"},
        {{"-help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseStartupFlags("morvik", c.args, kDefaultHost);
        const std::string where = ::testing::PrintToString(c.args);
        ASSERT_TRUE(parsed.exit) << where;
        EXPECT_EQ(parsed.exitCode, c.exitCode) << where;
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // flag entries after the heading are left to the next test.
        EXPECT_EQ(parsed.message.rfind(c.message + "Usage of morvik:\n", 0), 0U) << where << parsed.message;
    }
}

TEST(StartupFlags, UsageListsFlagsInNameOrder) {
    const auto parsed = ParseStartupFlags("morvik", {"-help"}, kDefaultHost);
    // The full text is compared, so this also proves that the empty defaults of agentHstName and
    // mode and the false default of noSSL print no "(default ...)" part.
    EXPECT_EQ(parsed.message,
              "Usage of morvik:\n"
              "  -agentHstName string\n    \tзадать имя агента для сервера\n"
              "  -hst string\n    \tзадать хост (default \"service.example:443\")\n"
              "  -mode string\n    \tпараметр для запуска в режиме тестирования (fake; keyless; test)\n"
              "  -noSSL\n    \tзадать наличие ssl\n");
}

TEST(ParseBool, AcceptedSpellings) {
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        // Starts at the opposite of the expected value, so the check fails if ParseBool returns
        // true without writing.
        bool v = false;
        EXPECT_TRUE(ParseBool(yes, &v) && v) << yes;
    }
    for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
        bool v = true;
        EXPECT_TRUE(ParseBool(no, &v) && !v) << no;
    }
    for (const char* bad : {"", "yes", "tRUE", "2"}) {
        bool v = false;
        EXPECT_FALSE(ParseBool(bad, &v)) << bad;
    }
}

TEST(StartupFlags, AnEditionAddsItsOwnFlags) {
    int fd = 0;
    bool quiet = false;
    // Captures by reference because the flags keep the addresses of fd and quiet, and the parse
    // writes to them after this callback has returned.
    const auto declare = [&](FlagSet& flags) {
        flags.Int("passwordFd", &fd, -1, "password source");
        flags.Bool("nonInteractive", &quiet, false, "no terminal");
    };
    // In the second row the integer flag takes "3" as its value, while the boolean leaves "-mode"
    // to be read as the next flag. "-passwordFd=" has a value that is empty, which is a parse
    // error and not a missing argument.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        int fd;
        bool quiet;
        std::string message;
    } cases[] = {
        {{}, 0, -1, false, ""},
        {{"-passwordFd", "3", "-nonInteractive", "-mode", "fake"}, 0, 3, true, ""},
        {{"-passwordFd=-2"}, 0, -2, false, ""},
        {{"-passwordFd", "three"}, 2, -1, false, "invalid value \"three\" for flag -passwordFd: parse error"},
        {{"-passwordFd", "3x"}, 2, -1, false, "invalid value \"3x\" for flag -passwordFd: parse error"},
        {{"-passwordFd="}, 2, -1, false, "invalid value \"\" for flag -passwordFd: parse error"},
        {{"-passwordFd"}, 2, -1, false, "flag needs an argument: -passwordFd"},
    };
    for (const auto& c : cases) {
        // Differs from the declared default of -1, so the first row passes only if the declaration
        // writes that default. quiet needs no reset, since each call declares it again as false.
        fd = 0;
        const StartupParse parsed = ParseStartupFlags("morvik-console", c.args, kDefaultHost, declare);
        EXPECT_EQ(parsed.exitCode, c.exitCode) << parsed.message;
        // For failing rows only the exit code and the start of the message count; their fd and
        // quiet columns are not compared.
        if (c.exitCode != 0) {
            EXPECT_TRUE(parsed.message.starts_with(c.message + "\n")) << parsed.message;
            continue;
        }
        EXPECT_EQ(fd, c.fd);
        EXPECT_EQ(quiet, c.quiet);
    }
    const StartupParse help = ParseStartupFlags("morvik-console", {"-h"}, kDefaultHost, declare);
    // The integer default is printed because it is not 0, and the boolean below has no type word
    // and no default.
    EXPECT_NE(help.message.find("  -passwordFd int\n    \tpassword source (default -1)\n"), std::string::npos)
        << help.message;
    EXPECT_NE(help.message.find("  -nonInteractive\n    \tno terminal\n"), std::string::npos);
}
