// SPDX-License-Identifier: Apache-2.0
// The agent's core (InitLib + Controller) against the real dev service over loopback sockets:
// connecting, the "get_user" exchange and version checks, the command loop and its failures.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "commands.hpp"
#include "dev_service.hpp"
#include "gated_provider.hpp"
#include "morvik/core/clock.hpp"
#include "morvik/core/status.hpp"
#include "morvik/crypto/fake_signature.hpp"
#include "morvik/testing/stalling_proxy.hpp"

namespace morvik::service {
namespace {

using morvik::testing::AgentHarness;
using morvik::testing::DevService;
namespace json = boost::json;
using namespace std::chrono_literals;
using core::MakeStatusMsg;

// Drives a real agent through AgentHarness and steers the dev service with HTTP calls under
// /control, then compares what the agent reports with what the service recorded. The fixture puts
// the service back to a known state, issues tokens, pushes commands or raw frames and polls for
// answers. A usual test connects with a fresh token, starts listening, sends commands and checks
// answers, status messages, log text and how listening ended. GatedProvider, StallingProxy and
// DialGate hold a signing, a certificate refresh, the network path or the dial at a known point,
// so races run in a fixed order. The service is shared by the tests, so its state has to be reset
// between them.
constexpr const char* kLoginAgain = "Требуется повторный вход в систему";
// In the expectations below this text goes with TRY_TO_RECONNECT, while kLoginAgain goes with
// Token_Invalid and NOT_CONNECTED. The pairing tells a failure that keeps the login from one that
// needs a new login.
constexpr const char* kNoAnswer = "Не удается получить ответ от сервера";
// Settings under which an agent of version 6.7 listens undisturbed. The top-level minimum of 7 is
// above 6.7, yet does no harm while user_status is "ok": TooOldAgentAtGetUserIsDisconnected
// changes the status and is refused. The minimum and actual version of 1.0 in the version block
// are below 6.7, so the later version check reports nothing.
constexpr const char* kDefaults =
    R"({"user_status":"ok","min_agent_version":7,"download_agent_url":"https://dl.example/agent",)"
    R"("provider_status":0,"version":{"min_agent_version":1.0,"actual_agent_version":1.0,)"
    R"("download_agent_url":"https://dl.example/agent"}})";

class ControllerTest : public morvik::testing::DevServiceSuite {
protected:

    // The order matters: settings first, then leftover refusals withdrawn, then connections
    // dropped and waited out, and the reset last. With no agent connected at the reset, an agent
    // of an earlier test cannot add messages or answers after it. VersionAnswersOfTheService also
    // calls this by hand between its cases.
    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        service_->Configure(kDefaults);
        // A count of 0 leaves no refusal pending, so one that an aborted test did not use up
        // cannot hit the first Connect of this test.
        ASSERT_EQ(service_->Post("/control/refuse", R"({"status":401,"count":0})").status, 200);
        ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        // The disconnect call may return before the service has counted the agents out, so the
        // count is polled until it reaches zero.
        ASSERT_TRUE(waitAgents(0));
        ASSERT_EQ(service_->Post("/control/reset", "{}").status, 200);
    }

    // A null provider is handed on as it is, leaving the choice to the harness. Tests that need
    // another host, an idle time, a command bound or a thread starter fill in the options
    // themselves instead of calling this.
    std::unique_ptr<AgentHarness> makeAgent(std::shared_ptr<crypto::CryptoProvider> provider = nullptr) {
        AgentHarness::Options options;
        options.host = service_->Host();
        options.provider = std::move(provider);
        return std::make_unique<AgentHarness>(options);
    }

    // Returns a value, so it cannot use ASSERT: a refused call is recorded as a failure and the
    // test goes on. If the reply then has no "token", at() throws and ends the test there.
    static std::string issueToken() {
        auto reply = service_->Post("/control/issue-token", R"({"username":"anna"})");
        EXPECT_EQ(reply.status, 200);
        return std::string(reply.Json().at("token").as_string());
    }

    // Waits (bounded) until the service counts this many connected agents.
    static bool waitAgents(std::size_t count) {
        // 500 rounds with a 10 ms pause give at least five seconds, plus the time of the requests
        // themselves.
        for (int i = 0; i < 500; ++i) {
            auto status = service_->Get("/control/status").Json();
            // Looks for exactly this count, not at least this many. A reply that is not a JSON
            // object counts as "not yet" and is asked for again.
            if (status.is_object() && status.at("agents").to_number<std::size_t>() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Every message the agent sent, as text.
    static std::vector<std::string> agentTexts() {
        std::vector<std::string> texts;
        // Kept in a named value because the loop below walks a reference into it; a temporary
        // could be destroyed before the first step.
        const json::value all = service_->Get("/control/messages").Json();
        for (const auto& m : all.at("messages").as_array()) {
            texts.emplace_back(m.at("text").as_string());
        }
        return texts;
    }

    // Compares whole texts and reads the full list again in each round, so a message that arrived
    // before the call is found at once. For the same reason a text from an earlier agent also
    // matches unless the service was reset in between.
    static bool waitAgentText(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            for (const auto& t : agentTexts()) {
                if (t == text) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Sends a command and waits for `count` answers (any command's); the answers as JSON text.
    static std::vector<std::string> send(const std::string& command, std::size_t count = 1) {
        // The service holds this request until the answers are there or 15 seconds have passed.
        // Since an answer to another command also fills the count, tests that have a signing under
        // way keep it gated while they call this.
        auto reply = service_->Post("/control/send?count=" + std::to_string(count) + "&timeout_ms=15000", command);
        EXPECT_EQ(reply.status, 200) << command << " -> " << reply.body;
        std::vector<std::string> answers;
        const json::value body = reply.Json();
        // Answers are kept as serialized text, so a test can compare a whole answer, including the
        // order of its keys, with one string.
        for (const auto& a : body.at("answers").as_array()) answers.push_back(json::serialize(a));
        return answers;
    }

    // The index that the next answer will get. Taken before a command is sent and passed to
    // waitAnswers as `since`, it hides all earlier answers: with a value of 5 and two answers
    // arriving later, waitAnswers sees just those two.
    static std::size_t answerCount() {
        return service_->Get("/control/answers").Json().at("next").to_number<std::size_t>();
    }

    // Waits (bounded) for `count` answers from index `since` on.
    static std::vector<std::string> waitAnswers(std::size_t since, std::size_t count) {
        std::vector<std::string> answers;
        // The loop ends with fewer answers when the rounds run out, and may return more than asked
        // for when several arrive together. Callers therefore check the size or compare the whole
        // vector.
        for (int i = 0; i < 1000 && answers.size() < count; ++i) {
            // Each round reads again from the same index, so the answers of the round before have
            // to go or they would be counted twice.
            answers.clear();
            auto all = service_->Get("/control/answers?since=" + std::to_string(since)).Json();
            for (const auto& a : all.at("answers").as_array()) answers.push_back(json::serialize(a));
            if (answers.size() < count) std::this_thread::sleep_for(10ms);
        }
        return answers;
    }

    // Returns without waiting for an answer, unlike send, which suits gated signings and frames
    // that get none. The text travels as a JSON string, so even broken JSON reaches the agent
    // unchanged. A failed ASSERT in here leaves this helper, not the test that called it.
    static void sendRaw(const std::string& text, bool binary = false) {
        json::object body{{"text", text}, {"binary", binary}};
        auto reply = service_->Post("/control/raw", json::serialize(body));
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

};


TEST_F(ControllerTest, ConnectsAsksWhoTheUserIsAndListens) {
    service_->Configure(R"({"profile":{"company_name":"ООО Ромашка","first_name":"Anna","last_name":"K",)"
                        R"("position":"CFO","organizational_unit":"Finance","unp":"191234567"}})");
    auto agent = makeAgent();
    const std::string token = issueToken();
    const StatusOutcome connected = agent->Connect(token);
    EXPECT_EQ(connected.msg, MakeStatusMsg(core::CONNECTED));
    EXPECT_FALSE(connected.error);

    // Listening blocks for as long as the connection lives, so the harness version is used here:
    // it lets the test go on and collects the end for WaitListenEnd. Tests that expect an
    // immediate refusal call Lib().StartListen() and read its outcome directly.
    agent->StartListen();
    ASSERT_TRUE(agent->WaitForStatus(core::Start_Listen_Server, 10s));
    EXPECT_EQ(agent->Statuses().front(), MakeStatusMsg(core::Start_Listen_Server));
    const std::string log = agent->LogText();
    EXPECT_NE(log.find("Connect to server finished successfully"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";
    // The fixed texts, with the version printed with one decimal; get_version comes from the
    // version checker as soon as listening starts.
    ASSERT_TRUE(waitAgentText(R"({"cmd": "get_version", "agent_version": 6.7})"));
    // The user question has to be the very first message, ahead of the version question that was
    // waited for above.
    EXPECT_EQ(agentTexts().front(), R"({"cmd": "get_user", "agent_version": 6.7})");
    // The profile is read through a free function, not from the agent: the "get_user" answer must
    // have stored it by the time listening started.
    const UserServerInformation profile = CurrentProfile();
    EXPECT_EQ(profile.CompanyName, "ООО Ромашка");
    EXPECT_EQ(profile.Unp, "191234567");
    // The handshake carried the token.
    auto handshakes = service_->Get("/control/handshakes").Json().at("handshakes").as_array();
    ASSERT_EQ(handshakes.size(), 1U);
    EXPECT_EQ(handshakes[0].at("status").as_int64(), 101);
    // With a wait of 0 ms this is a look, not a wait: it gives a result just when the loop has
    // already ended. The other tests use it the same way to show that listening goes on.
    EXPECT_FALSE(agent->WaitListenEnd(0ms)) << "still listening";
}

TEST_F(ControllerTest, RefusedOrUnansweredHandshakes) {
    struct Case {
        std::string name;
        std::string refuse;  // control call body, empty for none
        std::string token;   // empty: a valid one
        core::ThreadMsgProcessing expected;
    };
    // 401, 403 and an unknown token ask for a new login. The other codes, among them 404 and 429,
    // speak of the service and not of the token, so they ask to reconnect.
    const std::vector<Case> cases = {
        {"401", R"({"status":401,"count":1})", "", MakeStatusMsg(core::Token_Invalid, kLoginAgain)},
        {"403", R"({"status":403,"count":1})", "", MakeStatusMsg(core::Token_Invalid, kLoginAgain)},
        {"502", R"({"status":502,"count":1})", "", MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)},
        // A passing failure of the service or of a gateway keeps the login.
        {"503", R"({"status":503,"count":1})", "", MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)},
        {"500", R"({"status":500,"count":1})", "", MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)},
        {"429", R"({"status":429,"count":1})", "", MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)},
        {"404", R"({"status":404,"count":1})", "", MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)},
        {"unknown token", "", "not-a-token", MakeStatusMsg(core::Token_Invalid, kLoginAgain)},
    };
    // One agent runs through all the cases, so each failed Connect must also leave it able to try
    // again.
    auto agent = makeAgent();
    for (const auto& c : cases) {
        if (!c.refuse.empty()) {
            ASSERT_EQ(service_->Post("/control/refuse", c.refuse).status, 200);
        }
        // A fresh valid token for each refusal, so that a Token_Invalid result comes from the
        // status code and not from the token. The last case does the reverse: no refusal is set
        // and the token itself is unknown.
        const StatusOutcome outcome = agent->Connect(c.token.empty() ? issueToken() : c.token);
        EXPECT_EQ(outcome.msg, c.expected) << c.name;
        EXPECT_TRUE(outcome.error) << c.name;
    }
    // The refusals were used up: the next attempt connects.
    EXPECT_EQ(agent->Connect(issueToken()).msg, MakeStatusMsg(core::CONNECTED));
}

// A connection that closes before the "get_user" answer says nothing about the token: the page
// reconnects (the saved login stays), and the next attempt listens.
TEST_F(ControllerTest, ASocketClosedBeforeTheUserAnswerAsksToReconnect) {
    auto agent = makeAgent();
    ASSERT_EQ(service_->Post("/control/drop-user-request", R"({"count":1})").status, 200);
    // The handshake succeeds, so Connect reports success; the drop shows up in StartListen, which
    // sends the "get_user" request.
    ASSERT_EQ(agent->Connect(issueToken()).msg, MakeStatusMsg(core::CONNECTED));
    const StatusOutcome listened = agent->Lib().StartListen();
    EXPECT_EQ(listened.msg, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer));
    EXPECT_TRUE(listened.error);
    // The block is what separates this end from an old version or a logout: those set it, and a
    // lost connection must not, or the page could not reconnect.
    EXPECT_FALSE(agent->Controller().ReconnectBlocked());
    EXPECT_TRUE(agent->ConnectAndListen(issueToken()));
}

TEST_F(ControllerTest, UnreachableServiceAsksToReconnect) {
    AgentHarness::Options options;
    // Nothing is expected to listen on port 1 of the loopback address, so the dial fails quickly
    // and the token is not put to any use.
    options.host = "127.0.0.1:1";
    AgentHarness agent(options);
    const StatusOutcome outcome = agent.Connect("token");
    EXPECT_EQ(outcome.msg, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer));
    EXPECT_TRUE(outcome.error);
    // The failed Connect left no connection behind, so listening is refused with its own message
    // instead of a network error.
    const StatusOutcome listened = agent.Lib().StartListen();
    EXPECT_EQ(listened.msg, MakeStatusMsg(core::NOT_CONNECTED, kLoginAgain));
    ASSERT_TRUE(listened.error);
    EXPECT_EQ(listened.error->message(), "nil connection");
}

TEST_F(ControllerTest, TooOldAgentAtGetUserIsDisconnected) {
    // No download address is given here, and the expected message still carries the one from
    // kDefaults, set in SetUp. The minimum of 7 appears there as "7.0", printed with one decimal.
    service_->Configure(R"({"user_status":"error_min_version","min_agent_version":7})");
    auto agent = makeAgent();
    ASSERT_EQ(agent->Connect(issueToken()).msg, MakeStatusMsg(core::CONNECTED));
    const StatusOutcome listened = agent->Lib().StartListen();
    EXPECT_EQ(listened.msg, MakeStatusMsg(core::OLD_AGENT_VERSION, "https://dl.example/agent", "7.0"));
    ASSERT_TRUE(listened.error);
    EXPECT_EQ(listened.error->message(), "agent is old");
    EXPECT_TRUE(agent->Controller().ReconnectBlocked());
    EXPECT_TRUE(waitAgents(0)) << "the connection is closed";
    EXPECT_TRUE(agent->Statuses().empty()) << "listening never started";

    // Without a new Connect the next attempt meets the closed connection.
    const StatusOutcome again = agent->Lib().StartListen();
    EXPECT_EQ(again.msg, MakeStatusMsg(core::NOT_CONNECTED, kLoginAgain));
    ASSERT_TRUE(again.error);
    // The connection object is still there but closed, so the error differs from the "nil
    // connection" of an agent that never connected.
    EXPECT_NE(again.error->message(), "nil connection");
}

TEST_F(ControllerTest, AnyOtherGetUserStatusIsAccepted) {
    // An unknown or empty status does not refuse the user; of the statuses tried in this suite,
    // "error_min_version" is the one that does.
    for (const char* status : {"error", ""}) {
        service_->Configure(json::serialize(json::object{{"user_status", status}}));
        auto agent = makeAgent();
        EXPECT_TRUE(agent->ConnectAndListen(issueToken())) << status;
    }
}

TEST_F(ControllerTest, VersionAnswersOfTheService) {
    struct Case {
        std::string name;
        double min;
        double actual;
        bool paused;
        core::TypeMsg expected;  // 0: nothing happens
    };
    // The agent is 6.7. A minimum of 6.8 is above it, so it is too old whether or not updates are
    // paused. A minimum of 6.7 is met, and an actual version of 6.8 is then reported as an update
    // unless paused. The first case, with both at 6.7, shows that an equal version counts as
    // current.
    const std::vector<Case> cases = {
        {"equal", 6.7, 6.7, false, 0},
        {"older", 5.0, 6.0, false, 0},
        {"newer exists", 6.7, 6.8, false, core::AGENT_CAN_BE_UPDATE},
        {"newer exists, paused", 6.7, 6.8, true, 0},
        {"minimum above", 6.8, 6.9, false, core::OLD_AGENT_VERSION},
        {"minimum above, paused", 6.8, 6.9, true, core::OLD_AGENT_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each case: it drops the agent of the case before and resets the service.
        // Otherwise that agent's "get_version" text could satisfy the wait below before the new
        // agent has asked.
        SetUp();
        service_->Configure(
            json::serialize(json::object{{"version", json::object{{"min_agent_version", c.min},
                                                                  {"actual_agent_version", c.actual},
                                                                  {"download_agent_url", "https://dl.example/v"}}}}));
        auto agent = makeAgent();
        // Has to come before listening starts, because the version check runs right away and would
        // report the update first.
        if (c.paused) agent->Lib().SkipAgentUpdate(false);
        ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
        ASSERT_TRUE(waitAgentText(R"({"cmd": "get_version", "agent_version": 6.7})"));
        if (c.expected == 0) {
            // The service's answer went out before this command: once its answer is back and
            // every command task is done, the version answer has been acted on.
            ASSERT_EQ(send(R"({"cmd":"no_such_command"})").size(), 1U);
            ASSERT_TRUE(agent->WaitCommandsSettled(10s));
            EXPECT_EQ(agent->StatusCodes(), std::vector<core::TypeMsg>{core::Start_Listen_Server});
            EXPECT_FALSE(agent->WaitListenEnd(0ms));
            continue;
        }
        // Both messages carry the actual version, not the minimum: for a minimum of 6.8 and an
        // actual version of 6.9 the text says 6.9.
        ASSERT_TRUE(agent->WaitForStatus(c.expected, 10s));
        EXPECT_EQ(agent->Statuses().back(), MakeStatusMsg(c.expected, "https://dl.example/v",
                                                          c.expected == core::OLD_AGENT_VERSION ? "6.9" : "6.8"));
        if (c.expected == core::OLD_AGENT_VERSION) {
            // An agent that is too old stops listening by itself and reports NOT_CONNECTED, so the
            // page does not try again with the same version. A mere update notice leaves the loop
            // running.
            auto ended = agent->WaitListenEnd(10s);
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->msg, MakeStatusMsg(core::NOT_CONNECTED, kLoginAgain)) << "no reconnection";
        } else {
            EXPECT_FALSE(agent->WaitListenEnd(0ms));
        }
    }
}

TEST_F(ControllerTest, EndOfListening) {
    struct Case {
        std::string name;
        bool disconnect;  // the user logs out; otherwise the service drops the connection
        core::ThreadMsgProcessing expected;
    };
    const std::vector<Case> cases = {
        {"Disconnect", true, MakeStatusMsg(core::NOT_CONNECTED, kLoginAgain)},
        {"dropped", false, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)},
    };
    // Both ways of ending must also stop the version and certificate checkers, since a checker
    // left running would go on working for a connection that is gone.
    for (const auto& c : cases) {
        auto agent = makeAgent();
        ASSERT_TRUE(agent->ConnectAndListen(issueToken())) << c.name;
        if (c.disconnect) {
            // The user's logout sets the reconnect block, which the second ConnectAndListen below
            // has to lift again.
            EXPECT_TRUE(agent->Lib().Disconnect());
        } else {
            ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        }
        auto ended = agent->WaitListenEnd(10s);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->msg, c.expected) << c.name;
        EXPECT_TRUE(ended->error) << c.name;
        EXPECT_FALSE(agent->Controller().VersionChecker().IsChecking()) << c.name;
        EXPECT_FALSE(agent->Controller().CertsChecker().IsChecking()) << c.name;
        // A new Connect clears the block, and listening starts again.
        EXPECT_TRUE(agent->ConnectAndListen(issueToken())) << c.name;
        EXPECT_FALSE(agent->Controller().ReconnectBlocked());
    }
}

// A path that goes dead (every packet dropped, no FIN) ends listening as a dropped connection
// does, within the idle time, with a signing's answer pending or not: the page's reconnection
// takes over.
TEST_F(ControllerTest, ADeadPathEndsListeningWithTryToReconnect) {
    for (const bool answerPending : {false, true}) {
        SCOPED_TRACE(answerPending ? "an answer pending" : "idle");
        const std::string host = service_->Host();
        morvik::testing::StallingProxy proxy(std::stoi(host.substr(host.rfind(':') + 1)));
        ASSERT_NE(proxy.Port(), 0);
        auto provider = std::make_shared<morvik::testing::GatedProvider>();
        AgentHarness::Options options;
        options.host = proxy.Host();
        options.provider = provider;
        // With no FIN and no packets, silence is the sole sign of a dead path. One second keeps
        // the test short, and the 20 seconds allowed below leave room for a slow machine.
        options.idleTimeout = 1s;
        AgentHarness agent(options);
        ASSERT_TRUE(agent.ConnectAndListen(issueToken()));
        if (answerPending) {
            sendRaw(morvik::testing::SignatureCommand("SGVsbG8=", "1", true, "pw"));
            // Freezing before the signing has reached the provider could lose the command itself,
            // and no answer would be pending.
            ASSERT_TRUE(provider->WaitSigning(1, 10s));
        }
        // Frozen before the signing is released, so its answer is written into a path that is
        // already dead.
        proxy.Freeze();
        provider->Open();  // its answer goes nowhere
        auto ended = agent.WaitListenEnd(20s);
        ASSERT_TRUE(ended) << "a dead path still looks connected";
        EXPECT_EQ(ended->msg, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer));
        EXPECT_TRUE(ended->error);
    }
}

// A host lookup held until the test lets it go: the dial waits in it (bounded by its own wait).
class DialGate {
public:
    // The returned function holds a pointer to this gate, so the gate must outlive the agent that
    // uses it; the test below declares the gate first for that reason.
    service::HostResolver Resolver() {
        return [this](const std::string& /*host*/) -> Result<std::vector<std::string>> {
            std::unique_lock lock(mu_);
            ++arrived_;
            cv_.notify_all();
            // The limit also matters when the test gives up early: the future from std::async is
            // destroyed before the gate, and its destructor waits for the dial to finish. After
            // the limit the lookup goes on as if the gate had been opened.
            cv_.wait_for(lock, 20s, [&] { return open_; });
            // Any name resolves to the loopback address, so an invented host name still leads to
            // the dev service.
            return std::vector<std::string>{"127.0.0.1"};
        };
    }
    bool WaitArrived(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // The count stays above zero after the first lookup, so a call made after the dial has
        // arrived returns at once.
        return cv_.wait_for(lock, timeout, [&] { return arrived_ > 0; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    ~DialGate() { Open(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // This count and open_ are read and written under mu_, since the lookup runs on the dialling
    // thread and the test on its own.
    int arrived_ = 0;
    bool open_ = false;
};

// What happens while a Connect dials decides its outcome: a Disconnect (the user's logout) wins,
// the dialled connection is closed and nothing listens on it.
TEST_F(ControllerTest, RequestsDuringADial) {
    struct Case {
        std::string name;
        bool disconnect;
        core::ThreadMsgProcessing expected;
        ConnectionState after;
    };
    const std::vector<Case> cases = {
        {"Disconnect during the dial", true, MakeStatusMsg(core::NOT_CONNECTED, kLoginAgain), ConnectionState::idle},
        {"nothing during the dial", false, MakeStatusMsg(core::CONNECTED), ConnectionState::connected},
    };
    const std::string port = service_->Host().substr(service_->Host().rfind(':') + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialGate gate;
        AgentHarness::Options options;
        // The port is the service's real one, while the made-up name sends the dial through the
        // gate's resolver.
        options.host = "dial.gate.test:" + port;
        options.resolve = gate.Resolver();
        auto agent = std::make_unique<AgentHarness>(options);
        const std::string token = issueToken();
        // Connect blocks inside the gated lookup, so it needs a thread of its own while the test
        // looks at the state and disconnects.
        auto connecting = std::async(std::launch::async, [&] { return agent->Connect(token); });
        ASSERT_TRUE(gate.WaitArrived(10s));
        // Not a race: WaitArrived has shown that the dial is inside the lookup, and it cannot
        // leave before the gate opens.
        EXPECT_EQ(agent->Controller().State(), ConnectionState::dialing);
        if (c.disconnect) {
            // Disconnect succeeds although there is no finished connection yet. It comes before
            // the gate opens, so the dial completes with the logout already made and must give its
            // connection up.
            EXPECT_TRUE(agent->Lib().Disconnect());
            EXPECT_TRUE(agent->Controller().ReconnectBlocked());
        }
        gate.Open();
        ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
        const StatusOutcome outcome = connecting.get();
        EXPECT_EQ(outcome.msg, c.expected);
        EXPECT_EQ(outcome.error.has_value(), c.disconnect);
        EXPECT_EQ(agent->Controller().State(), c.after);
        EXPECT_EQ(agent->Controller().ReconnectBlocked(), c.disconnect);
        if (!c.disconnect) continue;
        EXPECT_TRUE(waitAgents(0)) << "the dialled connection is closed";
        // On a task of its own: if the dialled connection was kept, listening on it would block,
        // and the case must fail by name instead.
        auto listening = std::async(std::launch::async, [&] { return agent->Lib().StartListen(); });
        if (listening.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "StartListen listened on the dialled connection: the Disconnect did not win";
            (void)agent->Lib().Disconnect();
            service_->Post("/control/disconnect", "{}");
        }
        const StatusOutcome listened = listening.get();
        EXPECT_EQ(listened.msg, MakeStatusMsg(core::NOT_CONNECTED, kLoginAgain)) << "nothing to listen on";
        EXPECT_TRUE(agent->Statuses().empty()) << "listening never started";
        EXPECT_TRUE(agentTexts().empty()) << "not even the get_user exchange";
    }
}

// The end of listening is reported at once while a certificate refresh runs, the refresh is
// stopped, and the next connection listens without waiting for it.
TEST_F(ControllerTest, EndOfListeningIsReportedWhileACertificateRefreshRuns) {
    auto provider = std::make_shared<morvik::testing::GatedProvider>(true);
    // Held before the agent connects, because the first refresh starts as soon as listening does.
    provider->HoldRefresh();
    auto agent = makeAgent(provider);
    // Declared after the agent, so the refresh is let go before the agent ends on any path.
    struct LetGo {
        morvik::testing::GatedProvider& provider;
        ~LetGo() { provider.OpenRefresh(); }
    } letGo{*provider};
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    ASSERT_TRUE(provider->WaitRefreshing(1, 10s)) << "no refresh saved yet: one is due at once";

    ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
    // One second is enough because the refresh is still held: a loop that waited for it would miss
    // this limit.
    auto ended = agent->WaitListenEnd(1s);
    ASSERT_TRUE(ended) << "the end of listening waited for the refresh";
    EXPECT_EQ(ended->msg, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer));
    EXPECT_FALSE(agent->Controller().CertsChecker().IsChecking());
    // The refresh has not been let go yet, so it can end here just by being stopped.
    EXPECT_TRUE(provider->WaitRefreshesStopped(1, 10s)) << "the refresh in progress was not stopped";
    EXPECT_TRUE(agent->ConnectAndListen(issueToken(), 2s)) << "the next connection waited for the refresh";
}

// The page's refresh button: the program's stop ends a refresh in progress.
TEST_F(ControllerTest, AStopEndsTheRefreshThePageAskedFor) {
    auto provider = std::make_shared<morvik::testing::GatedProvider>(true);
    provider->HoldRefresh();
    auto agent = makeAgent(provider);
    std::stop_source stopping;
    // Uses the token of `stopping`, not the one a jthread can pass to its function, so the stop
    // comes from the test at a chosen moment. The thread joins at the end of the test, before the
    // agent and the provider go away.
    std::jthread refresh([&] { (void)agent->Controller().UpdateCerts(stopping.get_token()); });
    ASSERT_TRUE(provider->WaitRefreshing(1, 10s));
    stopping.request_stop();
    EXPECT_TRUE(provider->WaitRefreshesStopped(1, 1s)) << "the refresh went on after the stop";
    // Let go after the check, so the result above is owed to the stop. It also frees a refresh
    // that did not react, or the join would wait for it.
    provider->OpenRefresh();
}

TEST_F(ControllerTest, MalformedFramesEndTheLoop) {
    struct Case {
        std::string name;
        std::string frame;
        bool binary;
    };
    // An array, a string and null are valid JSON but not objects, and they end the loop just as
    // broken text does. An object with bad fields is treated differently: the next test shows it
    // being answered.
    const std::vector<Case> cases = {
        {"not JSON", "hello, agent", false},
        {"truncated JSON", R"({"cmd":"heathcheck")", false},
        {"JSON array", R"(["heathcheck"])", false},
        {"JSON string", R"("heathcheck")", false},
        {"JSON null", "null", false},
        {"binary, not JSON", "binary frame", true},
    };
    for (const auto& c : cases) {
        auto agent = makeAgent();
        ASSERT_TRUE(agent->ConnectAndListen(issueToken())) << c.name;
        sendRaw(c.frame, c.binary);
        auto ended = agent->WaitListenEnd(10s);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->msg, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)) << c.name;
        EXPECT_TRUE(ended->error) << c.name;
        EXPECT_NE(agent->LogText().find("WebSocket: unmarshal"), std::string::npos) << c.name;
        // The agent keeps running: it connects and listens again.
        EXPECT_TRUE(agent->ConnectAndListen(issueToken())) << c.name;
    }
}

// A command whose fields cannot be read (of the wrong type, out of range) is answered as one the
// agent cannot handle; the loop reads on, and the answers of the commands in flight still come.
TEST_F(ControllerTest, CommandsWithUnreadableFieldsAreAnsweredAndTheLoopGoesOn) {
    const std::string unknown = R"({"cmd":"error","value":"Unknown message"})";
    auto provider = std::make_shared<morvik::testing::GatedProvider>();
    auto agent = makeAgent(provider);
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    const std::size_t before = answerCount();
    sendRaw(morvik::testing::SignatureCommand("SGVsbG8=", "1", true, "pw"));
    // The signing must be inside the closed gate before the bad commands go out, so it is truly
    // under way while they are answered.
    ASSERT_TRUE(provider->WaitSigning(1, 10s));
    // Wrong types and numbers out of range: 3000000000 is above 2147483647, the largest signed
    // 32-bit value, and 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
    for (const char* command :
         {R"({"cmd":"get_logs","days":"3"})", R"({"cmd":"get_logs","days":3000000000})",
          R"({"cmd":"get_signature","is_pass_used":"yes"})", R"({"cmd":7})",
          R"({"cmd":"get_batch_signatures","documents_bytes":[{"id":4294967296,"doc":""}]})"}) {
        EXPECT_EQ(send(command), std::vector<std::string>{unknown}) << command;
    }
    EXPECT_FALSE(agent->WaitListenEnd(0ms)) << "still listening";
    EXPECT_NE(agent->LogText().find("WebSocket: unmarshal"), std::string::npos);
    provider->Open();
    // Five refused commands and one signing make six answers. The gate opened after the fifth
    // refusal, so the signature has to be the last, at index 5.
    const auto answers = waitAnswers(before, 6);
    ASSERT_EQ(answers.size(), 6U);
    EXPECT_EQ(json::parse(answers[5]).at("cmd").as_string(), "signature") << "the signing in flight is answered";
}

TEST_F(ControllerTest, UnknownCommandsAreAnsweredAndTheLoopGoesOn) {
    auto agent = makeAgent();
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    const std::string unknown = R"({"cmd":"error","value":"Unknown message"})";
    // Command names are compared exactly: other case, a trailing space or the usual spelling
    // "healthcheck" make them unknown, as do a missing or null name.
    for (const char* command : {R"({})", R"({"cmd":"Get_Signature"})", R"({"cmd":"GET_CERTS"})",
                                R"({"cmd":"healthcheck"})", R"({"cmd":"logout "})", R"({"cmd":null})"}) {
        EXPECT_EQ(send(command), std::vector<std::string>{unknown}) << command;
    }
    // Keys match without regard to case: this one is a known command.
    const auto known = send(R"({"CMD":"heathcheck"})");
    ASSERT_EQ(known.size(), 1U);
    EXPECT_NE(known[0], unknown);
    // A binary frame is read like a text frame.
    const std::size_t before = answerCount();
    sendRaw("{}", true);
    EXPECT_EQ(waitAnswers(before, 1), std::vector<std::string>{unknown});
    EXPECT_FALSE(agent->WaitListenEnd(0ms)) << "still listening";
    EXPECT_NE(agent->LogText().find("Unknown message: Get_Signature"), std::string::npos);
    // Deep nesting under an ignored key is read; beyond the decoder's depth the frame is answered.
    const auto nested = [](std::size_t depth) {
        // The object itself is one level and the arrays are the other depth - 1, so nested(50) is
        // one object around 49 arrays.
        return R"({"cmd":"heathcheck","extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    std::size_t sent = answerCount();
    sendRaw(nested(50), false);
    const auto deep = waitAnswers(sent, 1);
    ASSERT_EQ(deep.size(), 1U);
    // Compares the command names and not the whole answers, because the health answer carries the
    // time at which it was made.
    EXPECT_EQ(json::parse(deep[0]).at("cmd").as_string(), json::parse(known[0]).at("cmd").as_string()) << deep[0];
    sent = answerCount();
    // Unlike broken text, a frame that is nested too deeply gets an answer and the loop goes on.
    sendRaw(nested(5000), false);
    EXPECT_EQ(waitAnswers(sent, 1), std::vector<std::string>{unknown});
    EXPECT_FALSE(agent->WaitListenEnd(0ms)) << "still listening after a frame nested too deeply";
}

TEST_F(ControllerTest, RequestLogLineLeavesOutDocumentsAndPasswords) {
    auto agent = makeAgent();
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    const std::string document = "U0VDUkVULURPQ1VNRU5ULUJPRFk=";  // "SECRET-DOCUMENT-BODY"
    send(R"({"cmd":"get_signature","document_bytes":")" + document +
         R"(","agent_cert_id":"7","password":"pa55-secret","is_pass_used":true,"server_time":"2024-03-05 14:07:09"})");
    send(R"({"cmd":"get_batch_signatures","documents_bytes":[{"id":1,"doc":")" + document +
         R"("}],"archive_name":"march.zip","agent_cert_id":"7","password":"pa55-secret","is_pass_used":true})");
    send(R"({"cmd":"signature_verify","document_bytes":")" + document + R"(","signatures":["U0lHTkFUVVJF"]})");
    // Waits until the tasks are done before the log is read, so lines written late by a command
    // are searched as well.
    ASSERT_TRUE(agent->WaitCommandsSettled(10s));
    const std::string log = agent->LogText();
    // The expected line keeps the other fields but has neither "document_bytes" nor "password".
    // The batch line below drops its documents and password in the same way.
    EXPECT_NE(log.find(R"(WebSocket request --> {"cmd":"get_signature","agent_cert_id":"7","is_pass_used":true,)"
                       R"("server_time":"2024-03-05 14:07:09"})"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"(WebSocket request --> {"cmd":"get_batch_signatures","archive_name":"march.zip",)"
                       R"("agent_cert_id":"7","is_pass_used":true})"),
              std::string::npos)
        << log;
    // The Base64 texts are searched without their padding, so a copy cut short there is still
    // found. The decoded text is searched too, in case the document was logged after decoding.
    for (const char* secret : {"U0VDUkVULURPQ1VNRU5ULUJPRFk", "SECRET-DOCUMENT-BODY", "pa55-secret", "U0lHTkFUVVJF"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(ControllerTest, ThreeHundredCommandsAtOnce) {
    auto agent = makeAgent();
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    // With count and in_flight both at 300 the service does not wait for answers between frames,
    // so all the commands may be pending together.
    auto reply = service_->Post(
        "/control/burst", R"({"text":"{\"cmd\":\"heathcheck\"}","count":300,"in_flight":300,"timeout_ms":30000})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Json().at("answered").to_number<std::size_t>(), 300U);
    ASSERT_TRUE(agent->WaitCommandsSettled(10s));
    EXPECT_FALSE(agent->WaitListenEnd(0ms)) << "still listening";
    EXPECT_EQ(send(R"({})").size(), 1U) << "and answering";
}

// ---- Single-document signing ---------------------------------------------------------------------

using morvik::testing::SignatureCommand;

TEST_F(ControllerTest, SignsADocumentEndToEnd) {
    struct Case {
        std::string name;
        // This flag decides, not the password: the second case sends a password with the flag off,
        // and the user is still asked for one.
        bool passUsed;
        std::string password;
        std::vector<core::TypeMsg> statuses;
    };
    const std::vector<Case> cases = {
        {"no password: the utility asks", false, "", {core::AWAITING_PASS_FOR_AVEST, core::FINISH_SIGN}},
        {"password ignored without is_pass_used",
         false,
         "pa55-secret",
         {core::AWAITING_PASS_FOR_AVEST, core::FINISH_SIGN}},
        {"password from the service", true, "pa55-secret", {core::FINISH_SIGN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built with true, the provider lets signings through without a call to Open, so send can
        // simply wait for the answer.
        auto agent = makeAgent(std::make_shared<morvik::testing::GatedProvider>(true));
        ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
        // Drops the status from the start of listening, so the exact comparison below sees just
        // those of the signing.
        agent->ClearStatuses();
        const auto answers = send(SignatureCommand("JVAGYf0aJgJFUfRbd1eOjkHe", "1", c.passUsed, c.password));
        ASSERT_EQ(answers.size(), 1U);
        const json::object answer = json::parse(answers[0]).as_object();
        EXPECT_EQ(answer.at("cmd").as_string(), "signature");
        EXPECT_EQ(answer.at("status").as_string(), "ok");
        EXPECT_EQ(answer.at("signature").as_string(), crypto::FakeSignatureBase64());
        // The same length shows up in the log line checked below, which prints the number of
        // characters in place of the signature.
        EXPECT_EQ(answer.at("signature").as_string().size(), 2268U);
        EXPECT_EQ(answer.at("raw_command_line").as_string(), "Fake sign document output");
        EXPECT_FALSE(answer.contains("reason"));
        EXPECT_FALSE(answer.contains("error_code"));
        ASSERT_TRUE(agent->WaitCommandsSettled(10s));
        // The last status is handed over before the answer, but recorded by the drain a moment later.
        if (!c.statuses.empty()) {
            ASSERT_TRUE(agent->WaitForStatus(c.statuses.back(), 10s));
        }
        EXPECT_EQ(agent->StatusCodes(), c.statuses);
        // The signing works with files, and none may be left behind once its command has settled.
        EXPECT_TRUE(agent->TempFiles().empty());
        // The time of the signing is saved, in local time.
        auto saved = agent->Lib().LoadConfig();
        ASSERT_TRUE(saved);
        EXPECT_TRUE(core::ParseLocal(saved->LastSignDate, "%Y.%m.%d %H:%M:%S")) << saved->LastSignDate;
        const std::string log = agent->LogText();
        EXPECT_EQ(log.find("pa55-secret"), std::string::npos);
        // Looks for the first 40 characters, so a signature that was cut short in the log is found
        // too.
        EXPECT_EQ(log.find(crypto::FakeSignatureBase64().substr(0, 40)), std::string::npos)
            << "no signature in the log";
        EXPECT_NE(
            log.find(R"(WebSocket response --> {"cmd":"signature","status":"ok","signature":"<2268 characters>")"),
            std::string::npos);
    }
}

TEST_F(ControllerTest, SigningFailuresAreAnsweredInsideTheSignature) {
    struct Case {
        std::string name;
        std::string document;
        std::string certId;
        std::string expected;
        std::vector<core::TypeMsg> statuses;
    };
    // An unknown certificate is refused before the password status, so no status is expected at
    // all. The bad Base64 texts are noticed later, after AWAITING_PASS_FOR_AVEST, and FINISH_SIGN
    // must still follow or the page would go on waiting.
    const std::vector<Case> cases = {
        {"unknown certificate",
         "SGVsbG8=",
         "2",
         R"({"cmd":"signature","status":"error","reason":"50017: ERROR_CANT_FIND_CERT","error_code":50017})",
         {}},
        {"not Base64",
         "SGVsbG8*",
         "1",
         R"({"cmd":"signature","status":"error","reason":"50000: AGENT_INTERNAL_ERROR","error_code":50000})",
         {core::AWAITING_PASS_FOR_AVEST, core::FINISH_SIGN}},
        {"padding inside",
         "SGVs=bG8=",
         "1",
         R"({"cmd":"signature","status":"error","reason":"50000: AGENT_INTERNAL_ERROR","error_code":50000})",
         {core::AWAITING_PASS_FOR_AVEST, core::FINISH_SIGN}},
        {"length not a multiple of four",
         "SGVsbG8",
         "1",
         R"({"cmd":"signature","status":"error","reason":"50000: AGENT_INTERNAL_ERROR","error_code":50000})",
         {core::AWAITING_PASS_FOR_AVEST, core::FINISH_SIGN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = makeAgent(std::make_shared<morvik::testing::GatedProvider>(true));
        ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
        agent->ClearStatuses();
        // The full text is compared, so the order of the keys and the absence of a "signature" key
        // are checked as well.
        EXPECT_EQ(send(SignatureCommand(c.document, c.certId)), std::vector<std::string>{c.expected});
        ASSERT_TRUE(agent->WaitCommandsSettled(10s));
        // The last status is handed over before the answer, but recorded by the drain a moment later.
        if (!c.statuses.empty()) {
            ASSERT_TRUE(agent->WaitForStatus(c.statuses.back(), 10s));
        }
        EXPECT_EQ(agent->StatusCodes(), c.statuses);
        EXPECT_TRUE(agent->TempFiles().empty());
        auto saved = agent->Lib().LoadConfig();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->LastSignDate, "") << "only a success is saved";
    }
}

TEST_F(ControllerTest, Base64WithLineBreaksIsSigned) {
    auto agent = makeAgent(std::make_shared<morvik::testing::GatedProvider>(true));
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    // Without its line breaks the text is "SGVsbG8gd29ybGQ=", 16 characters and so a valid
    // multiple of four. Both kinds of line break are mixed, also at the very end.
    const auto answers = send(SignatureCommand("SGVs\r\nbG8g\nd29y\r\nbGQ=\n"));
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(json::parse(answers[0]).at("status").as_string(), "ok");
}

TEST_F(ControllerTest, HealthCheckIsAnsweredBeforeALongSigning) {
    auto provider = std::make_shared<morvik::testing::GatedProvider>();
    auto agent = makeAgent(provider);
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    // Taken before the signing is sent, so that the final read covers both answers.
    const std::size_t before = answerCount();
    sendRaw(SignatureCommand("SGVsbG8=", "1", true, "pw"));
    ASSERT_TRUE(provider->WaitSigning(1, 10s));
    // One answer is enough to wait for: the signing is held at the gate, so this can only be the
    // health check's.
    const auto health = send(R"({"cmd":"heathcheck"})");
    ASSERT_EQ(health.size(), 1U);
    // The health answer exactly as the service reads it, while the signing still waits.
    EXPECT_TRUE(std::regex_match(
        health[0], std::regex(R"(\{"cmd":"healthy","agent_time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,6}[1-9])? [+-]\d{4} [^"]+"\})")))
        << health[0];
    provider->Open();
    // Two answers since `before`: the health check at index 0, although it was sent second, and
    // the signature at index 1.
    const auto answers = waitAnswers(before, 2);
    ASSERT_EQ(answers.size(), 2U);
    EXPECT_EQ(answers[0], health[0]);
    EXPECT_EQ(json::parse(answers[1]).at("cmd").as_string(), "signature");
}

TEST_F(ControllerTest, LogoutDuringASigning) {
    auto provider = std::make_shared<morvik::testing::GatedProvider>();
    auto agent = makeAgent(provider);
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    const std::size_t before = answerCount();
    // Sent without a password, so the user is being asked for one when the logout arrives;
    // FINISH_SIGN is expected at the end to take that request back.
    sendRaw(SignatureCommand("SGVsbG8=", "1"));
    ASSERT_TRUE(provider->WaitSigning(1, 10s));
    EXPECT_EQ(send(R"({"cmd":"logout"})"), std::vector<std::string>{R"({"cmd":"logout","status":"connection close"})"});
    auto ended = agent->WaitListenEnd(10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->msg, MakeStatusMsg(core::TRY_TO_RECONNECT, kNoAnswer)) << "the service's logout is no user logout";
    ASSERT_TRUE(ended->error);
    EXPECT_EQ(ended->error->message(), "command logout");
    // The test does not open the gate; ending the loop has to make the agent stop the signing,
    // exactly once.
    EXPECT_EQ(provider->StopSignCalls(), 1U);
    // The end of the loop released the signing; its answer is never written.
    ASSERT_TRUE(agent->WaitCommandsSettled(10s));
    // The one answer since `before` is the logout's. The commands have settled, so a second one
    // would point to the signing writing its answer after all.
    EXPECT_EQ(waitAnswers(before, 1).size(), 1U);
    EXPECT_TRUE(agent->WaitForStatus(core::FINISH_SIGN, 10s));
    EXPECT_TRUE(agent->TempFiles().empty());
}

TEST_F(ControllerTest, AnswerOfALostConnectionNeverReachesTheNextOne) {
    auto provider = std::make_shared<morvik::testing::GatedProvider>();
    auto agent = makeAgent(provider);
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    sendRaw(SignatureCommand("SGVsbG8=", "1", true, "pw"));
    ASSERT_TRUE(provider->WaitSigning(1, 10s));
    ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
    ASSERT_TRUE(agent->WaitListenEnd(10s));
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    // Counted after the new connection is up and before the old signing is let go, so an answer
    // that crossed over would fall into this range.
    const std::size_t before = answerCount();
    provider->Open();
    ASSERT_TRUE(agent->WaitCommandsSettled(10s));
    // The new connection answers its own commands, and nothing else.
    EXPECT_EQ(send(R"({})"), std::vector<std::string>{R"({"cmd":"error","value":"Unknown message"})"});
    EXPECT_EQ(waitAnswers(before, 1).size(), 1U);
    EXPECT_TRUE(agent->TempFiles().empty());
}

// Sockets and kernel event objects (epoll, eventfd, timerfd) open in this process: what a
// connection holds, as against the regular files a running signing holds.
std::size_t connectionDescriptors() {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // A descriptor can be closed while the list is walked. With the error code the link then
        // reads as an empty path, which matches neither prefix, instead of throwing.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Links read like "socket:[12345]" or "anon_inode:[eventfd]". The count covers the whole
        // process, so it says something just in comparison with an earlier count.
        if (target.starts_with("socket:") || target.starts_with("anon_inode:")) ++count;
    }
    return count;
}

// A service that sends more commands than may run at once (it stopped reading, or floods the
// agent) gets the generic error answer for each one beyond the bound, at once; the loop reads on,
// and the commands already running finish as usual.
TEST_F(ControllerTest, CommandsBeyondTheBoundAreAnsweredWithTheGenericError) {
    const std::string generic = R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})";
    auto provider = std::make_shared<morvik::testing::GatedProvider>();
    AgentHarness::Options options;
    options.host = service_->Host();
    options.provider = provider;
    // A small bound that three gated signings fill completely, which makes the fourth command the
    // first one over it.
    options.maxCommandsInFlight = 3;
    AgentHarness agent(options);
    ASSERT_TRUE(agent.ConnectAndListen(issueToken()));
    // Listening begins with the version check, whose reply from the service is a command of its
    // own: the bound is filled only once that one has ended.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits for the service's version reply to show up in the log, then for its task to end.
    // Counted as a fourth command, it would take a place from one of the three signings below.
    while (agent.LogText().find(R"(WebSocket request --> {"cmd":"get_version")") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(agent.LogText().find(R"(WebSocket request --> {"cmd":"get_version")"), std::string::npos);
    ASSERT_TRUE(agent.WaitCommandsSettled(10s));
    const std::size_t before = answerCount();
    for (int i = 0; i < 3; ++i) sendRaw(SignatureCommand("SGVsbG8=", "1", true, "pw"));
    ASSERT_TRUE(provider->WaitSigning(3, 10s));
    sendRaw(SignatureCommand("SGVsbG8=", "1", true, "pw"));
    // The answer this returns may belong to the refused signing or to the health check. Both have
    // the same text, so the order does not matter, and the next line checks that there are two.
    EXPECT_EQ(send(R"({"cmd":"heathcheck"})"), std::vector<std::string>{generic});
    EXPECT_EQ(waitAnswers(before, 2), (std::vector<std::string>{generic, generic}));
    EXPECT_EQ(agent.Controller().RunningCommands(), 3U);
    EXPECT_NE(agent.LogText().find("command get_signature not started: 3 commands are running already"),
              std::string::npos);
    // The request line is the loop's, written before any task: the command that got none has one too.
    const std::string log = agent.LogText();
    // Counts how often the request line occurs by searching again from one past each hit. Three
    // signings that started and one that was refused make four.
    std::size_t requestLines = 0;
    for (auto at = log.find(R"(WebSocket request --> {"cmd":"get_signature")"); at != std::string::npos;
         at = log.find(R"(WebSocket request --> {"cmd":"get_signature")", at + 1)) {
        ++requestLines;
    }
    EXPECT_EQ(requestLines, 4U);

    provider->Open();
    // Two refusals came first and three signatures follow, five in all, so the signatures are at
    // indexes 2 to 4.
    const auto answers = waitAnswers(before, 5);
    ASSERT_EQ(answers.size(), 5U) << ::testing::PrintToString(answers);
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(json::parse(answers[i]).at("cmd").as_string(), "signature");
    ASSERT_TRUE(agent.WaitCommandsSettled(10s));
    const auto health = send(R"({"cmd":"heathcheck"})");
    ASSERT_EQ(health.size(), 1U);
    EXPECT_EQ(json::parse(health[0]).at("cmd").as_string(), "healthy") << "room again once they finished";
    EXPECT_FALSE(agent.WaitListenEnd(0ms)) << "still listening";
}

// A thread that cannot be started (the system's limit of tasks) never ends the agent: the command
// gets the generic error answer and the loop reads on.
TEST_F(ControllerTest, ACommandWhoseThreadCannotStartIsAnsweredAndTheLoopReadsOn) {
    // Shared with the thread starter, which the agent keeps, and atomic because the test flips it
    // while the agent's own threads may read it.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    AgentHarness::Options options;
    options.host = service_->Host();
    options.startThread = [refuse](std::function<void()> body) {
        // The same kind of error std::thread raises when the system has no room for another
        // thread, so the agent meets it as it would in earnest.
        if (refuse->load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    AgentHarness agent(options);
    ASSERT_TRUE(agent.ConnectAndListen(issueToken()));
    EXPECT_EQ(send(R"({"cmd":"heathcheck"})"),
              std::vector<std::string>{R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})"});
    EXPECT_NE(agent.LogText().find("command heathcheck not started: no thread could be started"), std::string::npos);
    // A failed start has to give its place back; otherwise each one would bring the agent nearer
    // to its bound with nothing running.
    EXPECT_EQ(agent.Controller().RunningCommands(), 0U);

    refuse->store(false);
    const auto health = send(R"({"cmd":"heathcheck"})");
    ASSERT_EQ(health.size(), 1U);
    EXPECT_EQ(json::parse(health[0]).at("cmd").as_string(), "healthy");
    EXPECT_FALSE(agent.WaitListenEnd(0ms)) << "still listening";
}

// A signing that outlives its connection keeps the connection object, but not what it runs on:
// the socket and the I/O context's descriptors go when the loop ends.
TEST_F(ControllerTest, AnEndedConnectionReleasesItsDescriptorsWhileATaskStillRuns) {
    auto provider = std::make_shared<morvik::testing::GatedProvider>();
    // Makes the signing go on after the loop ends. Without this the stop would finish the task,
    // and nothing would be left to hold the connection.
    provider->IgnoreCancellation();
    auto agent = makeAgent(provider);
    const std::string token = issueToken();
    // The baseline is taken after the token was issued and before the connection opens, so the
    // difference is what connecting adds.
    const std::size_t before = connectionDescriptors();
    ASSERT_TRUE(agent->ConnectAndListen(token));
    sendRaw(SignatureCommand("SGVsbG8=", "1", true, "pw"));
    ASSERT_TRUE(provider->WaitSigning(1, 10s));
    EXPECT_GT(connectionDescriptors(), before) << "the open connection holds descriptors";

    ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
    ASSERT_TRUE(agent->WaitListenEnd(10s));
    std::size_t after = connectionDescriptors();
    // Sockets may take a moment to close after the end of listening is reported, so the count is
    // polled for at least five seconds before it is judged.
    for (int i = 0; i < 500 && after > before; ++i) {
        std::this_thread::sleep_for(10ms);
        after = connectionDescriptors();
    }
    // Shows that the descriptors went while the task was still running, not because it had
    // finished.
    EXPECT_EQ(agent->Controller().RunningCommands(), 1U) << "the signing still holds the connection";
    // At most the baseline, not equal to it, since an unrelated descriptor may have been closed in
    // the meantime.
    EXPECT_LE(after, before);

    provider->Open();
    ASSERT_TRUE(agent->WaitCommandsSettled(10s));
}

// Commands never wait for one another: all signings of a burst are inside the provider at once,
// also when the threads of an earlier burst are still kept and fewer than the commands. The service
// writes each burst's frames back to back, so commands reach threads that have just been claimed.
TEST_F(ControllerTest, EveryCommandOfABurstRunsAtOnce) {
    for (const std::size_t burst : {std::size_t{6}, std::size_t{10}}) {
        SCOPED_TRACE(std::to_string(burst) + " signings");
        auto provider = std::make_shared<morvik::testing::GatedProvider>();
        auto agent = makeAgent(provider);
        ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
        const json::object request{{"text", SignatureCommand("SGVsbG8=", "1", true, "pw")},
                                   {"count", burst},
                                   {"in_flight", burst},
                                   {"timeout_ms", 20000}};
        // The service replies once the signings are answered, and they wait for the gate, so the
        // call needs its own thread or the test would block before Open.
        auto sent = std::async(std::launch::async,
                               [&] { return service_->Post("/control/burst", json::serialize(request)); });
        // The gate is still closed, so the full number can be reached just when all the signings
        // are inside together. A failure here does not stop the test: Open must still run, or the
        // burst call would have to run into its time limit.
        EXPECT_TRUE(provider->WaitSigning(burst, 10s));
        provider->Open();
        // Longer than the 20 seconds the service allows itself, so a burst that times out comes
        // back as a reply that can be checked.
        ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
        const auto reply = sent.get();
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.Json().at("answered").to_number<std::size_t>(), burst);
        ASSERT_TRUE(agent->WaitCommandsSettled(10s));
    }
}

}  // namespace
}  // namespace morvik::service
