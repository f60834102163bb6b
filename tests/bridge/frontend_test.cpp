// SPDX-License-Identifier: Apache-2.0
// The bridge without a service: records, status forwarding, the saved login and the password channel.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "morvik/testing/fixture_servers.hpp"
#include "morvik/testing/silent_server.hpp"
#include "morvik/core/json_record.hpp"
#include "morvik/core/status.hpp"
#include "morvik/service/controller.hpp"

namespace morvik::gui {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::CoreSetup;

// Tests the bridge with no login service behind it. Some tests act as the page: they call frontend
// methods and check the returned record, the saved login or the log. Others act as the core: they
// send or receive on the channels of the assembled core and read the recording window to see what
// the bridge passed on. A harness has its own temporary folder, so its saved login starts fresh.
// The last tests use small local servers to take version requests and agent downloads through
// success, a 404, a timeout and an overlap.
TEST(StatusCodeTest, TakesTheDigitsBeforeTheFirstColon) {
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"40001: CONNECTED", 40001}, {"40016: Token_Invalid", 40016}, {"40020: ", 40020}, {"40006", 40006},
        {"", 0},                     {"abc: x", 0},                   {": 40001", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusCode(c.text), c.code) << c.text;
}

TEST(FrontendRecordTest, CarriesTheSavedLoginAndServiceAddressInWireOrder) {
    BridgeHarness h(CoreSetup{.host = "svc.example:8443"});
    ASSERT_TRUE(h.back.Config->Update([](core::UserDataStruct& d) {
        d.Token = "secret-token";
        d.UserName = "anna";
        d.LastSignDate = "2024.03.05 14:07:09";
    }));

    const MsgToFrontend record = h.frontend->createStructStatus("40007: COUNT_OF_SIGN_DOCS", "", "Подписание 1/3");
    // The profile is process-wide: empty in a fresh process, the last one fetched after a test that
    // listened ran earlier in this one.
    const std::string profile = core::json::Encode(service::CurrentProfile()).value();
    // The whole encoded text is compared, so field order counts as well as the values. The saved
    // token has no place in it, which also proves that a status record does not carry the token to
    // the page.
    EXPECT_EQ(core::json::Encode(record).value(),
              R"({"status":"40007: COUNT_OF_SIGN_DOCS","ssl":"http","hst_name":"svc.example:8443","login":"anna",)"
              R"("user_info":)" + profile +
                  R"(,"last_sign_date":"2024.03.05 14:07:09","error_msg":"","number_field":"Подписание 1/3"})");

    // The same record with its status and message fields blank: the page uses it to learn who is
    // logged in.
    const MsgToFrontend inform = h.frontend->GetUserInform();
    EXPECT_EQ(inform.Status, "");
    EXPECT_EQ(inform.Login, "anna");
    EXPECT_EQ(inform.ErrorMsg, "");
}

TEST(FrontendRecordTest, UnreadableSavedLoginGivesAnEmptyLoginAndALogLine) {
    BridgeHarness h;
    // The file is broken after the core has started. That is enough for the test because the login
    // is read from the file when a record is built, not kept from the start.
    morvik::testing::WriteFile(h.back.Config->Path(), "{not json");
    morvik::testing::LogCapture log;
    const MsgToFrontend record = h.frontend->createStructStatus("40001: CONNECTED", "", "");
    EXPECT_EQ(record.Status, "40001: CONNECTED");
    EXPECT_EQ(record.Login, "");
    const auto entries = log.Entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.level == "error" && e.message.starts_with("Error loading config:");
    })) << log.Text();
}

TEST(FrontendForwardingTest, FirstMessageIsHeldBackHalfASecondLaterOnesAreNot) {
    BridgeHarness h;
    h.Init();
    const auto& from = h.back.GetChannels().ThreadListenWSocketFrom;

    const auto sent = std::chrono::steady_clock::now();
    // This send returns once the forwarding task has taken the message, which is before the event
    // is emitted. The next send then has to wait until the task has finished with the first
    // message.
    ASSERT_TRUE(from->send(core::MakeStatusMsg(core::FINISH_SIGN)));
    const auto taken = std::chrono::steady_clock::now();
    ASSERT_TRUE(from->send(core::MakeStatusMsg(core::COUNT_OF_SIGN_DOCS, "", "Подписание 1/2")));
    ASSERT_TRUE(from->send(core::MakeStatusMsg(core::FINISH_BATCH_SIGN)));

    const auto entries = h.window->WaitFor(3);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].what, "status_msg");
    EXPECT_EQ(entries[0].data.Status, "40015: FINISH_SIGN");
    // The task may start its half second a little before this thread reads the clock into taken,
    // so the bound is 450 ms and not the full 500.
    EXPECT_GE(entries[0].at - taken, 450ms);
    EXPECT_EQ(entries[1].data.Status, "40007: COUNT_OF_SIGN_DOCS");
    EXPECT_EQ(entries[1].data.NumberField, "Подписание 1/2");
    EXPECT_EQ(entries[2].data.Status, "40008: FINISH_BATCH_SIGN");
    // The second message was handed over only after the first event went out, at once.
    EXPECT_LT(entries[2].at - entries[0].at, 300ms);
    EXPECT_LT(taken - sent, 300ms) << "the forwarding task takes the message at once";
}

TEST(FrontendForwardingTest, EnterKeyShowsOrRestoresTheWindowBeforeTheEvent) {
    // Both prompts of a batch: the typed password and the PIN typed on the reader.
    for (const auto& [prompt, status] : {std::pair{core::ENTER_KEY, "40006: ENTER_KEY"},
                                         std::pair{core::ENTER_PIN_ON_READER, "40020: ENTER_PIN_ON_READER"}}) {
        for (const bool minimised : {false, true}) {
            // A new harness for each of the four combinations keeps the recorded entries at
            // exactly two: the window call, then the event.
            BridgeHarness h(CoreSetup{.bridge = {.firstMessageDelay = 0ms}});
            h.window->SetMinimised(minimised);
            h.Init();
            morvik::testing::LogCapture log;
            ASSERT_TRUE(h.back.GetChannels().ThreadListenWSocketFrom->send(
                core::MakeStatusMsg(prompt, "", "archive.zip")));
            const auto entries = h.window->WaitFor(2);
            ASSERT_EQ(entries.size(), 2U) << status;
            // The order matters to the user: the prompt must appear in a window that is already on
            // the screen. A minimised window is restored and a merely hidden or covered one is
            // shown, never both.
            EXPECT_EQ(entries[0].what, minimised ? "unminimise" : "show") << status;
            EXPECT_EQ(entries[1].what, "status_msg");
            EXPECT_EQ(entries[1].data.Status, status);
            EXPECT_EQ(entries[1].data.NumberField, "archive.zip");
            EXPECT_EQ(log.Count(minimised ? "Window is minimised" : "Window is not minimised"), 1) << status;
        }
    }
}

TEST(FrontendSavedLoginTest, LoadTokenFromSaveOnFirstRunAndWithAToken) {
    BridgeHarness h;
    // With no token saved yet the status is "unsuccessful" but the error text stays empty, which
    // sets a first run apart from a login that failed with a reason. The call must also leave a
    // record file behind.
    const MsgToFrontend none = h.frontend->LoadTokenFromSave();
    EXPECT_EQ(none.Status, "40018: Token_Load_Unsuccessful");
    EXPECT_EQ(none.ErrorMsg, "");
    EXPECT_EQ(none.NumberField, "");
    EXPECT_TRUE(std::filesystem::exists(h.back.Config->Path()));

    ASSERT_TRUE(h.back.Config->Update([](core::UserDataStruct& d) { d.Token = "tok-1"; }));
    const MsgToFrontend saved = h.frontend->LoadTokenFromSave();
    EXPECT_EQ(saved.Status, "40017: Token_Load_Success");
    EXPECT_EQ(saved.ErrorMsg, "tok-1");
}

TEST(FrontendSavedLoginTest, LogoutClearsTheLoginAndKeepsTheRest) {
    BridgeHarness h;
    ASSERT_TRUE(h.back.Config->Update([](core::UserDataStruct& d) {
        d.Token = "tok-1";
        d.UserName = "anna";
        d.LastSignDate = "2024.03.05 14:07:09";
        d.LastCertUpdate = "2024.03.04 10:00:00";
        d.Certificate.CommonName = "Anna";
        d.Certificate.Organization = "Org";
        d.Updater.TimeOffset = "2024.03.19";
    }));
    morvik::testing::LogCapture log;
    // Init was not called, so Logout has to work with no window attached and nothing listening.
    h.frontend->Logout();
    EXPECT_EQ(log.Count("Log out"), 1);

    const auto saved = h.back.LoadConfig().value();
    EXPECT_EQ(saved.Token, "");
    EXPECT_EQ(saved.UserName, "");
    EXPECT_EQ(saved.LastSignDate, "");
    EXPECT_EQ(saved.Certificate.CommonName, "");
    EXPECT_EQ(saved.Certificate.Organization, "");
    // The time of the last certificate update and the updater's offset do not belong to the login,
    // so they survive a change of user.
    EXPECT_EQ(saved.LastCertUpdate, "2024.03.04 10:00:00");
    EXPECT_EQ(saved.Updater.TimeOffset, "2024.03.19");
}

TEST(FrontendSavedLoginTest, LogoutOfAnUnreadableFileLeavesAnEmptyLogin) {
    BridgeHarness h;
    morvik::testing::WriteFile(h.back.Config->Path(), "{broken");
    h.frontend->Logout();
    // The load succeeds again, so Logout must have replaced the broken file with a valid record
    // instead of giving up because the old one could not be parsed.
    const auto saved = h.back.LoadConfig();
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->Token, "");
}

TEST(FrontendPasswordTest, NobodyWaitingMeansNothingSentAndAnErrorLine) {
    BridgeHarness h;
    morvik::testing::LogCapture log;
    // With no receiver the call returns false at once. It neither blocks nor keeps the password
    // for a batch that starts later.
    EXPECT_FALSE(h.frontend->SendKeySignPackage("pw"));
    EXPECT_FALSE(h.frontend->CancelSignPackage()) << "no batch runs: nothing is kept for a later one";
    EXPECT_EQ(log.Count("cant send keyID"), 1);
    EXPECT_EQ(log.Count("cant send cancel for signPackage command"), 1);
    EXPECT_EQ(log.Text().find("pw;"), std::string::npos);
}

// Whatever a password reads, it arrives as a password: the cancel is no text on this channel.
TEST(FrontendPasswordTest, AWaitingBatchReceivesThePasswordAsTyped) {
    for (const char* typed : {"pass word", "cancel"}) {
        BridgeHarness h;
        const auto& to = h.back.GetChannels().ThreadListenWSocketTo;
        // The receiver waits longer (10 s) than the sending loop below runs (5 s), so it cannot
        // give up while passwords are still being offered.
        auto received = std::async(std::launch::async, [&] { return to->recv_for(10s); });
        // try_send succeeds only once the receiver waits; each miss is one error line and no block.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Once the receiver has taken a value the loop may offer one more before the future turns
        // ready. That offer finds nobody waiting and is dropped.
        while (received.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
            h.frontend->SendKeySignPackage(typed);
            std::this_thread::sleep_for(5ms);
        }
        const auto value = received.get();
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->Text(), typed);
    }
}

// The cancel is latched in every running batch, whatever it is doing, and the answer says so.
TEST(FrontendPasswordTest, CancelIsLatchedInTheRunningBatch) {
    BridgeHarness h;
    // The scope registers a running batch with the core's cancel for as long as it lives. A
    // default stop_token can never request a stop, so a cancel seen below can only come from
    // CancelSignPackage.
    const morvik::core::BatchCancel::Scope batch(*h.back.GetChannels().CancelBatch, std::stop_token());
    EXPECT_FALSE(batch.Cancelled());
    EXPECT_TRUE(h.frontend->CancelSignPackage());
    EXPECT_TRUE(batch.Cancelled());
    // A batch can poll Cancelled() or pass the token to something that waits, so both have to show
    // the cancel.
    EXPECT_TRUE(batch.Token().stop_requested());
}

TEST(FrontendAvestTest, FoundUtilityGivesAnEmptyRecordMissingGivesTheHelpPage) {
    {
        // The two cases have separate blocks because a harness changes the LocalAppData variable
        // and resets the log when it ends. The first must be gone before the second is built.
        BridgeHarness h(CoreSetup{.mode = "fake"});
        const MsgToFrontend found = h.frontend->CheckAvcmutInstall();
        EXPECT_EQ(found.Status, "");
        EXPECT_EQ(found.ErrorMsg, "");
    }
    {
        // In this mode the check looks for the utility itself, so the case counts on a machine
        // where it is not installed.
        BridgeHarness h(CoreSetup{.mode = "avcmut4", .bridge = {.avestHelpUrl = "https://help.example/faq/avest-install"}});
        const MsgToFrontend missing = h.frontend->CheckAvcmutInstall();
        EXPECT_EQ(missing.Status, "40003: INSTALL_NECESSARY_SOFTWARE");
        EXPECT_EQ(missing.ErrorMsg, "https://help.example/faq/avest-install");
    }
    EXPECT_TRUE(DefaultAvestHelpUrl().starts_with("https://"));
    EXPECT_TRUE(DefaultAvestHelpUrl().ends_with("/faq/avest-install"));
}

TEST(FrontendVersionTest, AgentVersionIsTheOneGivenAtStart) {
    BridgeHarness h;
    EXPECT_EQ(h.frontend->GetAgentVersion(), "6.7.1085");
}

}  // namespace
}  // namespace morvik::gui

namespace morvik::gui {
namespace {

// Traced through the clock: at 0 the request passes and its body is cached. At 10 the limiter has
// refilled, the request passes, and the 404 gives empty text. Still at 10, the third call is
// refused and gets the cached body, so the empty answer did not overwrite it.
TEST(FrontendVersionTest, NonOkAnswerGivesEmptyTextAndKeepsTheCache) {
    morvik::testing::TempDir served;
    const std::string body = R"({"min_agent_version":6.5,"actual_agent_version":6.8,"download_agent_url":"u"})";
    std::filesystem::create_directories(served.path() / "agent_params");
    // The version request asks for the folder path /agent_params/, and the server answers a folder
    // with its index.html.
    morvik::testing::WriteFile(served.path() / "agent_params" / "index.html", body);
    morvik::testing::FolderServer server(served.path(), MORVIK_HTTP_FIXTURE);
    ASSERT_GT(server.Port(), 0);

    // The limiter's clock moves only when the test says so.
    auto now = std::make_shared<std::atomic<long>>(0);
    // The lambda shares ownership of the clock value with the test, and the limiter stands before
    // the harness, whose bridge points to it.
    service::TokenBucket limiter(1.0, 1.0, [now] { return service::TokenBucket::TimePoint{} + std::chrono::seconds(now->load()); });
    BridgeHarness h(CoreSetup{.host = server.Host(), .bridge = {.versionsLimiter = &limiter}});
    morvik::testing::LogCapture log;

    EXPECT_EQ(h.frontend->GetAgentsVersions().value(), body);
    std::filesystem::remove_all(served.path() / "agent_params");
    now->store(10);
    EXPECT_EQ(h.frontend->GetAgentsVersions().value(), "") << "a 404 is no error, and gives no text";
    EXPECT_EQ(log.Count("Status code: 404"), 1);
    EXPECT_EQ(h.frontend->GetAgentsVersions().value(), body) << "refused by the limiter: the last good text";
}

}  // namespace
}  // namespace morvik::gui

namespace morvik::gui {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::CoreSetup;

// Polls until `done` holds or `limit` passes.
template <class Fn>
bool Eventually(Fn&& done, std::chrono::milliseconds limit) {
    // The condition is tried before the time is checked, so it runs at least once even with a zero
    // limit, and once more after the last sleep.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(FrontendVersionTest, AServiceThatNeverAnswersEndsTheRequestAtItsTimeOut) {
    auto silent = std::make_unique<morvik::testing::SilentServer>();
    ASSERT_GT(silent->Port(), 0);
    BridgeHarness h(CoreSetup{.host = silent->Host(), .bridge = {.versionsTimeout = 300ms}});
    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return h.frontend->GetAgentsVersions(); });
    const bool ended = call.wait_for(3s) == std::future_status::ready;
    silent.reset();  // lets a request that is still waiting go
    const auto got = call.get();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ended) << "still waiting after 3 s";
    ASSERT_FALSE(got);
    // Not before its time-out (the transport's own timer may end it a fraction of a millisecond
    // short of the bound, so a tenth is allowed).
    EXPECT_GE(took, 270ms);
}

// The download of the first update waits on a service that never answers; a second request meanwhile
// starts nothing. Once the first has ended (its service gone), a new request runs.
TEST(FrontendUpdateTest, ASecondRequestWhileAnUpdateRunsIsIgnored) {
    BridgeHarness h;
    morvik::testing::LogCapture log;
    auto silent = std::make_unique<morvik::testing::SilentServer>();
    ASSERT_GT(silent->Port(), 0);
    const std::string first = "http://" + silent->Host() + "/agent.deb";
    // The call returns while the download is still waiting for an answer; without that the second
    // request could not overlap it.
    h.frontend->StartUpdateAgent(first);
    h.frontend->StartUpdateAgent(first);
    EXPECT_EQ(log.Count("An agent update is already running; this request is ignored"), 1);
    // Counts the failure lines of one address. The two addresses differ in their port, so the
    // prefix tells the first update from the second.
    const auto failed = [&](const std::string& url) {
        const auto messages = log.Messages();
        const std::string line = "Update agent finish with error: Get \"" + url;
        return std::ranges::count_if(messages, [&](const std::string& m) { return m.starts_with(line); });
    };
    // Gives a download that wrongly ends early, or a second one that wrongly starts, time to leave
    // its line in the log.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(failed(first), 0) << "the first download has not ended yet";
    silent.reset();
    ASSERT_TRUE(Eventually([&] { return failed(first) == 1; }, 10s)) << log.Text();
    const std::string second = "http://127.0.0.1:1/agent.deb";
    // The failure line can be logged a moment before the update counts as finished, and a request
    // in that gap is ignored. So the request is repeated until one runs, and because more than one
    // may run, the check is "at least one".
    ASSERT_TRUE(Eventually(
        [&] {
            h.frontend->StartUpdateAgent(second);
            return failed(second) >= 1;
        },
        10s))
        << log.Text();
    // Had the ignored request been queued, it would have run after the first one ended and left a
    // second failure line for the same address.
    EXPECT_EQ(failed(first), 1) << "the ignored request ran";
}

}  // namespace
}  // namespace morvik::gui

namespace morvik::gui {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;

// The update states the page was told of, in order, each with its reason.
std::vector<std::pair<std::string, std::string>> UpdateStates(testing::FakeWindow& window) {
    std::vector<std::pair<std::string, std::string>> states;
    for (const auto& e : window.Entries()) {
        if (e.what == kStatusMsgEvent && StatusCode(e.data.Status) == core::AGENT_UPDATE_STATE) {
            states.emplace_back(e.data.NumberField, e.data.ErrorMsg);
        }
    }
    return states;
}

bool WaitForUpdateStates(testing::FakeWindow& window, std::size_t n) {
    return Eventually([&] { return UpdateStates(window).size() >= n; }, 20s);
}

int Sh(const std::string& command) {
    return std::system(command.c_str());
}

// A refused download (404) tells the page it failed and why; the user may then try again.
TEST(FrontendUpdateTest, AFailedUpdateTellsThePageWhyAndMayStartAgain) {
    morvik::testing::TempDir served;
    morvik::testing::FolderServer server(served.path(), MORVIK_HTTP_FIXTURE);
    ASSERT_GT(server.Port(), 0);
    BridgeHarness h;
    h.Init();
    bool ended = false;
    h.frontend->OnUpdateInstalled([&] { ended = true; });
    h.frontend->StartUpdateAgent(server.Url("agent.deb"));
    ASSERT_TRUE(WaitForUpdateStates(*h.window, 2)) << ::testing::PrintToString(UpdateStates(*h.window));
    auto states = UpdateStates(*h.window);
    EXPECT_EQ(states[0], (std::pair<std::string, std::string>{"downloading", ""}));
    EXPECT_EQ(states[1].first, "failed");
    EXPECT_NE(states[1].second.find("HTTP status 404"), std::string::npos) << states[1].second;

    h.frontend->StartUpdateAgent(server.Url("agent.deb"));
    ASSERT_TRUE(WaitForUpdateStates(*h.window, 4)) << ::testing::PrintToString(UpdateStates(*h.window));
    EXPECT_EQ(UpdateStates(*h.window)[3].first, "failed");
    EXPECT_FALSE(ended);
}

// A signed installer that runs to success: the page hears every stage, the agent is told to end,
// and a further request starts nothing.
TEST(FrontendUpdateTest, AnInstalledUpdateEndsTheAgent) {
    morvik::testing::TempDir served;
    const std::string dir = served.path().string();
    morvik::testing::WriteFile(served.path() / "setup.sh",
                               "#!/bin/sh\necho ran >> \"" + dir + "/ran\"\nexit 0\n");
    ASSERT_EQ(Sh("cd " + dir +
                 " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout signer.key"
                 " -out signer.pem -days 2 -subj /CN=Morvik-Test-Signer >/dev/null 2>&1"
                 " && openssl cms -sign -binary -in setup.sh -signer signer.pem -inkey signer.key -outform DER"
                 " -out setup.sh.p7s >/dev/null 2>&1"),
              0);
    morvik::testing::ScopedEnv signers{"MORVIK_UPDATE_SIGNERS", dir + "/signer.pem"};
    morvik::testing::FolderServer server(served.path(), MORVIK_HTTP_FIXTURE);
    ASSERT_GT(server.Port(), 0);
    BridgeHarness h;
    h.Init();
    std::atomic<int> ended = 0;
    h.frontend->OnUpdateInstalled([&] { ++ended; });
    morvik::testing::LogCapture log;
    h.frontend->StartUpdateAgent(server.Url("setup.sh"));
    ASSERT_TRUE(WaitForUpdateStates(*h.window, 4)) << ::testing::PrintToString(UpdateStates(*h.window)) << log.Text();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"downloading", ""}, {"checking", ""}, {"running", ""}, {"installed", ""}};
    EXPECT_EQ(UpdateStates(*h.window), expected) << log.Text();
    ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }, 10s));
    EXPECT_EQ(morvik::testing::ReadFile(served.path() / "ran"), "ran\n");

    h.frontend->StartUpdateAgent(server.Url("setup.sh"));
    EXPECT_EQ(log.Count("The agent update is installed; this request is ignored"), 1);
    EXPECT_EQ(UpdateStates(*h.window).size(), 4U);
    h.frontend->OnUpdateInstalled({});
}

}  // namespace
}  // namespace morvik::gui
