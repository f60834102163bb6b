// SPDX-License-Identifier: Apache-2.0
// The operating system's version line on Linux.

#include "morvik/crypto/software_version.hpp"

#include <sys/utsname.h>

#include <string>

#include <gtest/gtest.h>

namespace morvik::crypto {
namespace {

// The tests run ReadOsVersionLine with its default command, comparing the result with uname, and
// with substitute commands whose output or failure is known. This helper builds the substitutes:
// the text goes through "%s", so printf copies percent signs and backslashes in it unchanged.
platform::ProcessSpec printfCommand(std::string output) {
    platform::ProcessSpec spec;
    spec.program = "printf";
    spec.args = {"%s", std::move(output)};
    spec.stdinData = std::string();
    spec.captureStdout = true;
    return spec;
}

TEST(ReadOsVersionLine, RealSystemLineNamesKernelAndMachine) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const auto line = ReadOsVersionLine();
    ASSERT_TRUE(line.has_value()) << line.error().message();
    EXPECT_TRUE(line->starts_with("\"" + std::string(names.sysname) + " " + names.release + " ")) << *line;
    EXPECT_TRUE(line->ends_with(" " + std::string(names.machine) + "\"")) << *line;
}

TEST(ReadOsVersionLine, QuotesOnlyTheFirstLine) {
    // The line ends at the newline, so the carriage return before it is kept and appears as a
    // backslash and an r; the inner quotes gain backslashes too, and the second line is dropped.
    const auto line = ReadOsVersionLine(printfCommand("Banner \"v1\"\r\nsecond line\n"));
    ASSERT_TRUE(line.has_value()) << line.error().message();
    EXPECT_EQ(*line, R"("Banner \"v1\"\r")");
}

TEST(ReadOsVersionLine, CommandThatCannotRunOrFailsIsAnError) {
    platform::ProcessSpec missing = printfCommand("");
    missing.program = "/nonexistent/morvik-no-such-program";
    EXPECT_FALSE(ReadOsVersionLine(missing).has_value());

    platform::ProcessSpec failing = printfCommand("");
    // This program does start, unlike the one above, so the error comes from its exit code.
    failing.program = "false";
    failing.args.clear();
    const auto result = ReadOsVersionLine(failing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "false exited with code 1");
}

}  // namespace
}  // namespace morvik::crypto
