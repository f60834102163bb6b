// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/environment.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ScopedEnv;

// Checks the platform's environment queries against the live process: a test changes a variable
// through ScopedEnv and then calls the query in the same process, so the query has to follow each
// change. Text is expected as UTF-8, which the Cyrillic values exercise. An unset variable and an
// empty one must stay distinct.
TEST(WindowsEnvironment, GetEnvReadsTheProcessEnvironmentAsUtf8) {
    ScopedEnv var("MORVIK_TEST_VAR");
    var.Set(std::nullopt);
    EXPECT_EQ(GetEnv("MORVIK_TEST_VAR"), std::nullopt);
    var.Set("");
    EXPECT_EQ(GetEnv("MORVIK_TEST_VAR"), std::string());
    var.Set("C:\\Пользователи\\тест");
    EXPECT_EQ(GetEnv("MORVIK_TEST_VAR"), "C:\\Пользователи\\тест");
    const std::string longValue(5000, 'x');  // beyond the first buffer
    var.Set(longValue);
    EXPECT_EQ(GetEnv("MORVIK_TEST_VAR"), longValue);
    EXPECT_EQ(GetEnv("morvik_test_var"), longValue);  // names compare without regard to case
}

TEST(WindowsEnvironment, LocalAppDataComesFromTheVariableElseTheKnownFolder) {
    ScopedEnv local("LocalAppData", "D:\\Данные\\Local");
    EXPECT_EQ(LocalAppDataDir(), "D:\\Данные\\Local");
    // With the variable gone the answer depends on the machine, so only its form and existence are
    // checked.
    local.Set(std::nullopt);
    const auto known = LocalAppDataDir();
    ASSERT_TRUE(known.has_value());
    EXPECT_TRUE(std::filesystem::path(*known).is_absolute()) << *known;
    EXPECT_TRUE(std::filesystem::is_directory(*known)) << *known;
}

TEST(WindowsEnvironment, TempFolderHasNoTrailingSeparatorAndExists) {
    const std::string dir = SystemTempDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '\\');
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    morvik::testing::TempDir custom;
    // The trailing backslash must be removed: a path ending in a separator does not compare equal
    // to the same path without one.
    ScopedEnv tmp("TMP", custom.path().string() + "\\");
    EXPECT_EQ(std::filesystem::path(SystemTempDir()), custom.path());
}

TEST(WindowsEnvironment, CurrentUserNameIsKnown) {
    const auto name = CurrentUserName();
    ASSERT_TRUE(name.has_value());
    EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace morvik::platform
