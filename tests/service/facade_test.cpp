// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/facade.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/service/dispatch_table.hpp"
#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace morvik::core;
using namespace morvik::service;

namespace {

class InitLibTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so logging has left the file in tmp_ by the time the
    // folder is removed.
    void TearDown() override { morvik::log::ResetToStderr(); }
    morvik::testing::TempDir tmp_;
    // The order of these members matters: root_ is taken from tmp_, and localAppData_ from root_.
    // Destruction runs in reverse, so the environment is restored before the folder goes.
    const fs::path root_ = tmp_.path();
    morvik::testing::ScopedEnv localAppData_{"LocalAppData", root_.string()};
};

// Noon UTC is still 5 March in zones from twelve hours behind to just under twelve ahead, so the
// expected log name does not depend on the machine's zone.
TimePoint march5() {
    return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{12};
}

InitLibOptions at(TimePoint now) {
    InitLibOptions options;
    // The time is captured by value, so the clock stays valid after this function returns.
    options.clock = [now] { return now; };
    return options;
}

// Where each text first occurs in the log; fails the test for a text that is missing.
std::vector<std::size_t> positions(const std::string& log, const std::vector<std::string>& texts) {
    std::vector<std::size_t> found;
    for (const auto& text : texts) {
        const std::size_t at = log.find(text);
        EXPECT_NE(at, std::string::npos) << "missing from the log: " << text;
        // A missing text is stored as npos, which keeps the positions in step with the texts.
        found.push_back(at);
    }
    return found;
}

}  // namespace

TEST_F(InitLibTest, AssemblesInOrder) {
    const fs::path agent = root_ / AgentFolderName();
    fs::create_directories(agent / "temp");
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // InitLib cleans the folder.
    std::ofstream(agent / "temp" / "left-over.pdf") << "old document";

    const InitLibStruct lib = InitLib(6.7, "svc.example", "", true, "fake", at(march5()));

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
    ASSERT_NE(lib.Auth, nullptr);
    ASSERT_NE(lib.Controller, nullptr);
    EXPECT_EQ(lib.Controller->Mode(), "fake");
    EXPECT_FALSE(fs::exists(agent / "auth.json")) << "the store reads the file only when asked";

    const std::string text = morvik::testing::ReadFile(agent / "logs" / "2024-03-05.csv");
    // The day's log is open before the clean-up and the address list are logged, and the
    // controller (with the provider's versions) comes last.
    const auto at = positions(text, {"Deleting old logs", "Deleting temp files", "creating file urls for update certs",
                                     "Checking versions of soft...", "Software versions: {"});
    // Five texts give four comparisons of neighbours, each by first occurrence. Here the vector
    // named at hides the helper function of that name.
    for (std::size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << "step " << i;
}

TEST_F(InitLibTest, ProviderFollowsTheMode) {
    struct Case {
        std::string mode;
        bool testProvider;
    };
    // Modes are matched exactly: "Fake" with a capital does not select the test provider, and
    // neither does "test".
    const std::vector<Case> cases = {
        {"fake", true}, {"keyless", true}, {"Fake", false}, {"test", false}, {"avcmut4", false}, {"other", false},
    };
    for (const auto& c : cases) {
        const InitLibStruct lib = InitLib(6.7, "svc.example", "me", false, c.mode, at(march5()));
        auto path = lib.Controller->GetCryptoProvider().GetAvcmutPath();
        // The test provider never reports a missing utility; this build has no utility to find.
        EXPECT_EQ(path.ok(), c.testProvider) << c.mode;
        // The value is compared on failure too, where it must be empty.
        EXPECT_EQ(path.value, c.testProvider ? "avcmut4.exe" : "") << c.mode;
    }
}

TEST_F(InitLibTest, NothingToListenOnBeforeConnect) {
    const InitLibStruct lib = InitLib(6.7, "svc.example", "me", true, "fake", at(march5()));
    // The outcome carries both a status message for the page and an error, and both are checked.
    const StatusOutcome listened = lib.StartListen();
    EXPECT_EQ(listened.msg, MakeStatusMsg(NOT_CONNECTED, "Требуется повторный вход в систему"));
    ASSERT_TRUE(listened.error);
    EXPECT_EQ(listened.error->message(), "nil connection");
    EXPECT_TRUE(lib.Disconnect().has_value());
    // Disconnect succeeds with no connection to end, and reconnecting must be blocked afterwards
    // all the same.
    EXPECT_TRUE(lib.Controller->ReconnectBlocked());
}

TEST(GlobalSettings, NamesAndSchemes) {
    InitGlobalVariables(6.7, "h:1", "given name", false);
    EXPECT_EQ(Settings().AgentHostName, "given name");
    EXPECT_EQ(Settings().HttpScheme, "https");
    EXPECT_EQ(Settings().WsScheme, "wss");
}

TEST(DispatchTableTest, EveryCommandHasOneRowAndNamesMatchExactly) {
    const DispatchTable table = DefaultDispatchTable();
    for (std::string_view name :
         {cmd::GetSignature, cmd::GetBatchSignatures, cmd::BatchSignaturesResults, cmd::SignatureVerify, cmd::GetCerts,
          cmd::CheckPrivkey, cmd::RefreshCerts, cmd::GetLogs, cmd::HealthCheck, cmd::GetVersion}) {
        ASSERT_NE(table.Find(name), nullptr) << name;
    }
    // With the ten names above all found, this count shows that the table has no further rows.
    EXPECT_EQ(table.size(), 10U);
    // "logout" is the loop's own; other spellings are unknown commands.
    for (std::string_view name : {"logout", "Get_Signature", "GET_SIGNATURE", "healthcheck", "", "get_signature "}) {
        EXPECT_EQ(table.Find(name), nullptr) << name;
    }
    EXPECT_EQ(table.Find(cmd::GetSignature)->ErrorLogText(), "WebSocket: send signature");
    EXPECT_EQ(table.Find(cmd::CheckPrivkey)->ErrorLogText(), "WebSocket: send signature");
    EXPECT_EQ(table.Find(cmd::GetLogs)->ErrorLogText(), "getLogsResponse error");
}
