/*
 * Runs the library's start-up in a throwaway folder and checks what it leaves on disk, in the
 * global settings and in the returned struct. The fixture points LocalAppData at a temporary
 * folder, so InitLib builds its agent folder there, and a fixed clock makes the name of the day's
 * log predictable. The order of the start-up steps is read back from that log.
 */
#include "morvik/core/facade.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace morvik::core;

namespace {

class InitLibTest : public ::testing::Test {
protected:
    void TearDown() override { morvik::log::ResetToStderr(); }
    morvik::testing::TempDir tmp_;
    // C++ builds members in declaration order, so tmp_ has to stay above root_, and root_ above
    // localAppData_, which copies its text.
    const fs::path root_ = tmp_.path();
    morvik::testing::ScopedEnv localAppData_{"LocalAppData", root_.string()};
};

TimePoint march5() {
    // Noon UTC is still 5 March in local time for offsets from -12:00 to just under +12:00.
    return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{12};
}

}  // namespace

TEST_F(InitLibTest, AssemblesInOrder) {
    const fs::path agent = root_ / AgentFolderName();
    fs::create_directories(agent / "temp");
    std::ofstream(agent / "temp" / "left-over.pdf") << "old document";

    const InitLibStruct lib = InitLib(6.7, "svc.example", "", true, "fake", [] { return march5(); });

    EXPECT_TRUE(fs::exists(agent / "logs" / "2024-03-05.csv"));
    EXPECT_FALSE(fs::exists(agent / "temp" / "left-over.pdf"));
    EXPECT_TRUE(fs::exists(agent / "fileUrls.txt"));
    EXPECT_EQ(Settings().VersionNumber, 6.7);
    EXPECT_EQ(Settings().ServiceHost, "svc.example");
    // The empty name passed to InitLib is replaced by user@host; a name that is given is kept as
    // it is, as the GlobalSettings test shows.
    EXPECT_EQ(Settings().AgentHostName, morvik::platform::CurrentUserName().value_or("") + "@svc.example");
    EXPECT_EQ(Settings().HttpScheme, "http");
    EXPECT_EQ(Settings().WsScheme, "ws");
    ASSERT_NE(lib.GetChannels().ThreadListenWSocketTo, nullptr);
    ASSERT_NE(lib.GetChannels().ThreadListenWSocketFrom, nullptr);
    EXPECT_EQ(lib.GetChannels().ThreadBatchSign, nullptr);
    ASSERT_NE(lib.Config, nullptr);
    EXPECT_FALSE(fs::exists(agent / "auth.json")) << "the store reads the file only when asked";

    const std::string text = morvik::testing::ReadFile(agent / "logs" / "2024-03-05.csv");
    // The day's log is open before the clean-up and the address list are logged.
    EXPECT_LT(text.find("Deleting old logs"), text.find("Deleting temp files"));
    EXPECT_LT(text.find("Deleting temp files"), text.find("creating file urls for update certs"));
}

TEST(GlobalSettings, NamesAndSchemes) {
    InitGlobalVariables(6.7, "h:1", "given name", false);
    EXPECT_EQ(Settings().AgentHostName, "given name");
    EXPECT_EQ(Settings().HttpScheme, "https");
    EXPECT_EQ(Settings().WsScheme, "wss");
}
