#include "morvik/core/facade.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/platform/environment.hpp"

namespace fs = std::filesystem;
using namespace morvik::core;

namespace {

class InitLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("morvik-initlib-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        setenv("LocalAppData", root_.c_str(), 1);
    }
    void TearDown() override {
        morvik::log::ResetToStderr();
        unsetenv("LocalAppData");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TimePoint march5() {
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
    EXPECT_EQ(Settings().AgentHostName, morvik::platform::CurrentUserName().value_or("") + "@svc.example");
    EXPECT_EQ(Settings().HttpScheme, "http");
    EXPECT_EQ(Settings().WsScheme, "ws");
    ASSERT_NE(lib.GetChannels().ThreadListenWSocketTo, nullptr);
    ASSERT_NE(lib.GetChannels().ThreadListenWSocketFrom, nullptr);
    EXPECT_EQ(lib.GetChannels().ThreadBatchSign, nullptr);
    ASSERT_NE(lib.Config, nullptr);
    EXPECT_FALSE(fs::exists(agent / "auth.json")) << "the store reads the file only when asked";

    std::ifstream in(agent / "logs" / "2024-03-05.csv");
    std::stringstream log;
    log << in.rdbuf();
    const std::string text = log.str();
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
