// SPDX-License-Identifier: Apache-2.0
// The bridge against the real dev service: login, connect and listen, logout, agent versions.

#include <chrono>
#include <filesystem>

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../integration/dev_service.hpp"
#include "bridge_fixture.hpp"
#include "morvik/core/status.hpp"

namespace morvik::gui {
namespace {

using namespace std::chrono_literals;
using morvik::testing::DevService;
using morvik::testing::HttpCall;
using testing::BridgeHarness;
using testing::CoreSetup;

// Runs the bridge against a live development service and checks the records its window receives.
// SetUp puts the service back to known answers, setup() builds a core aimed at it whose link
// opener plays the consenting user, and a harness ties the two together. Login, listening and
// logout report through events that can arrive after the call has returned, so the tests wait on
// the recording window. Those tests call Init first, because it hands the window to the bridge.
// The version tests skip it, as that text is the return value.
constexpr const char* kDefaults =
    R"({"token_status":"ok","min_agent_version":7,"download_agent_url":"https://dl.example/agent","username":"anna",)"
    R"("omit_token":false,"provider_status":0})";

class FrontendServiceTest : public morvik::testing::DevServiceSuite {
protected:
    // The service process is shared by the tests of the suite, so a Configure or a control call
    // from one test would leak into the next without this reset. The reset comes first, then the
    // defaults are laid over it.
    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        service_->Post("/control/reset", "{}");
        service_->Configure(kDefaults);
    }

    // The default argument drops the hold on the first forwarded message. A caller that passes its
    // own options replaces the whole set, so the usual delay applies again unless it is named
    // there too.
    static CoreSetup setup(Frontend::Options bridge = {.firstMessageDelay = 0ms}) {
        CoreSetup s;
        s.host = service_->Host();
        s.bridge = bridge;
        // Answers the login page as a user who allows the agent.
        s.openLink = [](const std::string& link) -> VoidResult {
            // The 8 is the length of "session=", and the rest of the link is taken as the value:
            // "...?session=ab12" gives "ab12". This holds as long as the session is the last
            // parameter of the link.
            const auto session = link.substr(link.find("session=") + 8);
            auto decided = HttpCall("POST", service_->BaseUrl() + "/login", "session=" + session + "&action=allow",
                                    "application/x-www-form-urlencoded");
            if (decided.status != 200) return fail("login page answered " + std::to_string(decided.status));
            return {};
        };
        return s;
    }

    // Gets a token from the control endpoint, so a test can listen without going through the
    // browser login first. Nothing is written to the saved login on this way.
    static std::string issueToken() {
        auto reply = service_->Post("/control/issue-token", R"({"username":"anna"})");
        EXPECT_EQ(reply.status, 200);
        return std::string(reply.Json().at("token").as_string());
    }

};


TEST_F(FrontendServiceTest, GetTokenSavesTheLoginAndReportsTheToken) {
    BridgeHarness h(setup());
    h.Init();
    h.frontend->GetToken();
    const MsgToFrontend got = h.window->WaitForStatus(kStatusMsgEvent, core::Token_Load_Success);
    // A wait that times out returns an empty record, so this assertion stops the test before the
    // fields below are compared against blanks.
    ASSERT_EQ(got.Status, "40017: Token_Load_Success");
    EXPECT_EQ(got.ErrorMsg.size(), 64U);
    EXPECT_EQ(got.Login, "anna");
    const auto saved = h.back.LoadConfig().value();
    // The token travels in ErrorMsg, and the file must hold the same one, or the next start would
    // present another login than the page has now.
    EXPECT_EQ(saved.Token, got.ErrorMsg);
    EXPECT_EQ(saved.UserName, "anna");
}

// A login whose record cannot be written still goes on with the token in memory, and says so: the
// reason in "number_field" of 40017 (the page and the console show it) and a log line.
TEST_F(FrontendServiceTest, GetTokenThatCannotBeSavedSaysSo) {
    BridgeHarness h(setup());
    const std::filesystem::path record = h.back.Config->Path();
    // A folder cannot be created over an existing regular file, so the record goes first.
    std::filesystem::remove(record);
    // A folder with content in the record's place: the replace fails for every user, root included.
    std::filesystem::create_directories(record / "in-the-way");
    h.Init();
    h.frontend->GetToken();
    const MsgToFrontend got = h.window->WaitForStatus(kStatusMsgEvent, core::Token_Load_Success);
    EXPECT_EQ(got.ErrorMsg.size(), 64U);
    EXPECT_THAT(got.NumberField, ::testing::HasSubstr(record.string()));
    std::string logs;
    // Reads whatever files the log folder holds, so the check does not depend on how the log file
    // is named.
    for (const auto& file : std::filesystem::directory_iterator(h.back.Paths->GetLogPath())) {
        logs += morvik::testing::ReadFile(file.path());
    }
    EXPECT_THAT(logs, ::testing::HasSubstr("Error saving config:"));
}

TEST_F(FrontendServiceTest, GetTokenOfTooOldAnAgentAsksForTheUpdate) {
    // The harness starts as version 6.7, below the 7 asked for here, which comes back to the page
    // as the text "7.0". The expected download link is not in this call: it is the one from
    // kDefaults, so Configure must leave unnamed settings alone.
    service_->Configure(R"({"token_status":"error","min_agent_version":7})");
    BridgeHarness h(setup());
    h.Init();
    h.frontend->GetToken();
    const MsgToFrontend got = h.window->WaitForStatus(kStatusMsgEvent, core::OLD_AGENT_VERSION);
    EXPECT_EQ(got.Status, "40002: OLD_AGENT_VERSION");
    EXPECT_EQ(got.ErrorMsg, "https://dl.example/agent");
    EXPECT_EQ(got.NumberField, "7.0");
    EXPECT_EQ(h.back.LoadConfig().value().Token, "");
}

TEST_F(FrontendServiceTest, GetTokenUnreachableServiceGivesTokenLoadUnsuccessful) {
    CoreSetup s = setup();
    s.host = "127.0.0.1:1";
    BridgeHarness h(s);
    h.Init();
    h.frontend->GetToken();
    const MsgToFrontend got = h.window->WaitForStatus(kStatusMsgEvent, core::Token_Load_Unsuccessful);
    EXPECT_EQ(got.Status, "40018: Token_Load_Unsuccessful");
    EXPECT_FALSE(got.ErrorMsg.empty());
}

TEST_F(FrontendServiceTest, RejectedTokenGivesOneTokenInvalidEvent) {
    BridgeHarness h(setup());
    h.Init();
    h.frontend->StartListenServer("not-a-token");
    // Read without waiting: the refusal has to be emitted before StartListenServer returns, and
    // the size check shows that no second event came with it.
    const auto entries = h.window->Entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].what, "listen_server");
    EXPECT_EQ(entries[0].data.Status, "40016: Token_Invalid");
    EXPECT_EQ(entries[0].data.ErrorMsg, "Требуется повторный вход в систему");
}

TEST_F(FrontendServiceTest, GoodTokenConnectsListensAndReportsTheDrop) {
    BridgeHarness h(setup());
    h.Init();
    h.frontend->StartListenServer(issueToken());
    const auto first = h.window->Entries();
    ASSERT_FALSE(first.empty()) << "CONNECTED is emitted before StartListenServer returns";
    EXPECT_EQ(first[0].what, "listen_server");
    EXPECT_EQ(first[0].data.Status, "40001: CONNECTED");

    const MsgToFrontend listening = h.window->WaitForStatus(kStatusMsgEvent, core::Start_Listen_Server);
    ASSERT_EQ(listening.Status, "40019: Start_Listen_Server");
    EXPECT_EQ(listening.UserInfo.FirstName.empty(), false) << "the profile fetched on connect is in every record";

    service_->Post("/control/disconnect", "{}");
    const MsgToFrontend dropped = h.window->WaitForStatus(kListenServerEvent, core::TRY_TO_RECONNECT);
    EXPECT_EQ(dropped.Status, "40005: TRY_TO_RECONNECT");
}

TEST_F(FrontendServiceTest, LogoutWhileListeningEndsWithNotConnectedAndClearsTheLogin) {
    BridgeHarness h(setup());
    h.Init();
    const std::string token = issueToken();
    // The token did not come from GetToken, so the login is saved by hand. Otherwise the empty
    // fields checked at the end would prove nothing about Logout.
    ASSERT_TRUE(h.back.Config->Update([&](core::UserDataStruct& d) {
        d.Token = token;
        d.UserName = "anna";
    }));
    h.frontend->StartListenServer(token);
    ASSERT_EQ(h.window->WaitForStatus(kStatusMsgEvent, core::Start_Listen_Server, 30s).Status,
              "40019: Start_Listen_Server");
    // The service holds the agent's connection: the logout ends a listening that really runs.
    ASSERT_EQ(service_->Post("/control/wait-agent?timeout_ms=30000", "{}").status, 200);

    h.frontend->Logout();
    // Generous on a loaded machine; a failure is still a failure within the bound.
    const MsgToFrontend ended = h.window->WaitForStatus(kListenServerEvent, core::NOT_CONNECTED, 30s);
    EXPECT_EQ(ended.Status, "40000: NOT_CONNECTED");
    // The login in a record comes from the saved file, so an empty one here means Logout cleared
    // the file before the final record was built.
    EXPECT_EQ(ended.Login, "");
    EXPECT_EQ(h.back.LoadConfig().value().Token, "");
}

TEST_F(FrontendServiceTest, AgentsVersionsAreFetchedAtMostOnceASecond) {
    // A limiter whose clock stands still: the first request passes, the next ones are refused.
    service::TokenBucket limiter(1.0, 1.0, [] { return service::TokenBucket::TimePoint{}; });
    // The options hold a pointer to the limiter, which is declared first so that it outlives the
    // harness.
    BridgeHarness h(setup({.versionsLimiter = &limiter}));
    morvik::testing::LogCapture log;

    const auto first = h.frontend->GetAgentsVersions();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, service_->Get("/agent_params/").body);
    EXPECT_NE(first->find("\"download_agent_url\""), std::string::npos);

    // From here on a request that reached the service would return other text, so equality with
    // the first answer proves that the cache was used.
    service_->Configure(R"({"version":{"actual_agent_version":9.5}})");
    const auto second = h.frontend->GetAgentsVersions();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first) << "the cached text, without asking the service";
    EXPECT_EQ(log.Count("Too many requests to server for agent versions"), 1);
    // The request line is logged for both calls, the refused one included: two calls less one
    // refusal leaves one real request.
    EXPECT_EQ(log.Count("Request to server for agent versions"), 2);
}

TEST_F(FrontendServiceTest, AgentsVersionsTransportFailureIsAnError) {
    CoreSetup s = setup();
    s.host = "127.0.0.1:1";
    // The clock advances ten seconds at each look, so the limiter lets the request through and the
    // failure below can only come from the transport.
    service::TokenBucket limiter(1.0, 1.0, [] {
        static std::atomic<long> step{0};
        return service::TokenBucket::TimePoint{} + std::chrono::seconds(step += 10);
    });
    s.bridge.versionsLimiter = &limiter;
    BridgeHarness h(s);
    const auto got = h.frontend->GetAgentsVersions();
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace morvik::gui
