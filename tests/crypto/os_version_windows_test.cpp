// SPDX-License-Identifier: Apache-2.0
// The operating system's version line on Windows.

#include "morvik/crypto/software_version.hpp"

#include <string>

#include <gtest/gtest.h>

namespace morvik::crypto {
namespace {

// The default command must yield the quoted Windows banner, while a program that cannot start and
// one that exits with a nonzero code must both give errors.
TEST(ReadOsVersionLine, RealSystemLineIsTheInterpretersBanner) {
    const auto line = ReadOsVersionLine();
    ASSERT_TRUE(line.has_value()) << line.error().message();
    EXPECT_TRUE(line->starts_with("\"Microsoft Windows ")) << *line;
    EXPECT_TRUE(line->ends_with("\\r\"")) << *line;  // the carriage return stays part of the line
}

TEST(ReadOsVersionLine, CommandThatCannotRunOrFailsIsAnError) {
    platform::ProcessSpec missing;
    missing.program = "C:\\nonexistent\\morvik-no-such-program.exe";
    missing.stdinData = std::string();
    missing.captureStdout = true;
    EXPECT_FALSE(ReadOsVersionLine(missing).has_value());

    // Only the arguments are replaced, so the default interpreter still runs and its name appears
    // in the message. Exit code 3 shows that the process's own code is reported.
    platform::ProcessSpec failing = OsVersionCommand();
    failing.args = {"/d", "/c", "exit 3"};
    const auto result = ReadOsVersionLine(failing);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "cmd.exe exited with code 3");
}

}  // namespace
}  // namespace morvik::crypto
