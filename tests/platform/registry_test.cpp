// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/registry.hpp"

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;

constexpr char kKey[] = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\AvPCM_nces_is1)";

class RegistryTest : public ::testing::Test {
protected:
    void write(const std::string& content) { dir_.write("machine.reg", content); }
    // Must stay above file_, whose initializer calls dir_.file(): members are initialized in the
    // order of their declaration.
    TempDir dir_;
    ScopedEnv file_{"MORVIK_MACHINE_REGISTRY", dir_.file("machine.reg")};
};

TEST_F(RegistryTest, ReadsValuesOfAnExport) {
    // The section is in lower case while kKey is not, so key names must match regardless of case,
    // as must "displayversion" below. The byte order mark, the CRLF line ends and the comment line
    // have to be accepted. [Other] repeats DisplayVersion, which would expose a lookup that
    // ignores sections.
    write(
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n; comment\r\n"
        "[software\\microsoft\\windows\\currentversion\\uninstall\\avpcm_nces_is1]\r\n"
        "\"InstallLocation\"=\"C:\\\\Program Files\\\\Avest\\\\\"\r\n"
        "\"DisplayVersion\"=\"4.2 \\\"beta\\\"\"\r\n"
        "\"Empty\"=\"\"\r\n"
        "[Other]\r\n\"DisplayVersion\"=\"other\"\r\n");
    const auto key = OpenRegistryKey(Hive::LocalMachine, kKey);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->GetStringValue("InstallLocation").value(), "C:\\Program Files\\Avest\\");
    EXPECT_EQ(key->GetStringValue("displayversion").value(), "4.2 \"beta\"");
    EXPECT_EQ(key->GetStringValue("Empty").value(), "");
    EXPECT_EQ(key->GetStringValue("Missing").error().message(), "registry value \"Missing\" not found");
    EXPECT_FALSE(OpenRegistryKey(Hive::LocalMachine, "SOFTWARE\\Nothing").has_value());
}

TEST_F(RegistryTest, RejectsBrokenFilesWhole) {
    const std::string good = std::string("[") + kKey + "]\n\"DisplayVersion\"=\"1\"\n";
    // Cutting three characters removes the 1, the closing quote and the newline, which leaves a
    // value that is opened but not closed. In the last three variants a complete kKey section
    // comes before the damage, so a reader that stopped at the first match would miss it.
    for (const std::string& broken : {
             good.substr(0, good.size() - 3),        // cut off mid-line
             "\"DisplayVersion\"=\"1\"\n" + good,    // value before any key
             "[" + std::string(kKey) + "\n" + good,  // unterminated key
             good + "\"Bad\"=\"unterminated\n",      // unterminated value
             good + "\"Bad\"=dword:00000001\n",      // not a string
             good + "\"Bad\"=\"a\\x\"\n",            // unknown escape
         }) {
        write(broken);
        const auto key = OpenRegistryKey(Hive::LocalMachine, kKey);
        ASSERT_FALSE(key.has_value()) << broken;
        EXPECT_NE(key.error().message().find("is corrupt"), std::string::npos) << key.error().message();
    }
}

TEST_F(RegistryTest, MissingFile) {
    // Nothing was written, so the variable names a file that does not exist, and the error has to
    // contain its path.
    const auto key = OpenRegistryKey(Hive::LocalMachine, kKey);
    ASSERT_FALSE(key.has_value());
    EXPECT_NE(key.error().message().find("cannot open registry file " + dir_.file("machine.reg")), std::string::npos);
}

TEST(RegistryHives, FileLocations) {
    // Both overrides are cleared first because they win over the default locations. For the user's
    // file the order is the override, then XDG_CONFIG_HOME, then .config under HOME.
    ScopedEnv machine("MORVIK_MACHINE_REGISTRY", std::nullopt);
    ScopedEnv user("MORVIK_USER_REGISTRY", std::nullopt);
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(HiveFile(Hive::LocalMachine), "/etc/morvik/machine.reg");
    EXPECT_EQ(HiveFile(Hive::CurrentUser), "/cfg/morvik/user.reg");
    config.Set(std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(HiveFile(Hive::CurrentUser), "/home/u/.config/morvik/user.reg");
    user.Set("/x/user.reg");
    EXPECT_EQ(HiveFile(Hive::CurrentUser), "/x/user.reg");
}

}  // namespace
}  // namespace morvik::platform
