// SPDX-License-Identifier: Apache-2.0
// GetToken and ConnectWebsocketToken against the real dev service.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "dev_service.hpp"
#include "morvik/core/json_record.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/service/auth.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::service {
namespace {

using morvik::testing::DevService;
using morvik::testing::HttpCall;
namespace json = boost::json;
using namespace std::chrono_literals;

// Checks the two ways the agent reaches the service: asking for a token, which a person allows or
// cancels in the browser, and opening a WebSocket with that token. Each fixture starts a service
// and points the process-wide settings at it, so an Auth is used after SetUp. authClicking plays
// the browser from inside the link opener, on the thread that runs GetToken; where the login is
// decided from outside, GetToken runs in a PendingToken. The service's own records of handshakes,
// messages, tokens and sessions are checked beside the returned results.
constexpr double kAgentVersion = 6.7;
// Applied to every fresh service in ConnectionTest; a test then names just the settings it
// changes. The too-old case, for example, sets no download link and still expects this one.
constexpr const char* kDefaults =
    R"({"token_status":"ok","min_agent_version":7,"download_agent_url":"https://dl.example/agent","username":"anna",)"
    R"("omit_token":false,"provider_status":0})";

// A clock that never moves: a limiter on it allows its first attempt only.
TokenBucket::Clock frozenClock() {
    // Each reading gives the same instant, so no time passes in which the bucket could refill.
    return [] { return TokenBucket::TimePoint{}; };
}

// The session id of a login link ("...?session=<id>").
std::string sessionOf(const std::string& link) {
    // Takes everything behind the marker, whose length is 8, so the id must be the last part of
    // the link: "/login?session=ab12" gives "ab12". A link without the marker gives an empty
    // string.
    auto pos = link.find("session=");
    return pos == std::string::npos ? "" : link.substr(pos + 8);
}

// Each case has a dev service of its own, so that no case sees what another left behind.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = DevService::Start({});
        ASSERT_NE(service_, nullptr);
        // These settings belong to the process, not to an Auth, and the host is known only once
        // the service runs. Setting them for each case also undoes what a test changed, such as
        // the unreachable host below.
        core::InitGlobalVariables(kAgentVersion, service_->Host(), "tester@host", true);
        service_->Configure(kDefaults);
    }
    void TearDown() override { service_.reset(); }

    // GetToken on a thread of its own. Waits for it at most `bound`; should it still be waiting
    // (or the test end early), the service is stopped first, which ends the pending GetToken, so a
    // failure is a failure within seconds rather than a hang.
    class PendingToken {
    public:
        // auth is captured by reference and used on the other thread, so it must be declared
        // before this object and outlive it. The service is held as a reference to the fixture's
        // pointer, which lets this class stop it.
        PendingToken(const Auth& auth, std::unique_ptr<DevService>& service)
            : service_(service), future_(std::async(std::launch::async, [&auth] { return auth.GetToken(); })) {}
        // The destructor of a future from std::async blocks until its thread ends. Stopping the
        // service first breaks the connection GetToken waits on, so that block is short. After
        // Get() the future is no longer valid and nothing is stopped.
        ~PendingToken() {
            if (future_.valid() && future_.wait_for(0s) != std::future_status::ready) service_.reset();
        }
        PendingToken(const PendingToken&) = delete;
        PendingToken& operator=(const PendingToken&) = delete;

        // A zero wait just looks at the state and does not take the result.
        [[nodiscard]] bool StillWaiting() { return future_.wait_for(0s) == std::future_status::timeout; }
        // To be called once, since get() empties the future. On a timeout the failure is recorded
        // and the service stopped, after which get() returns whatever error GetToken ends with.
        TokenResult Get(std::chrono::seconds bound = 10s) {
            if (future_.wait_for(bound) != std::future_status::ready) {
                ADD_FAILURE() << "GetToken still waiting after " << bound.count() << " s";
                service_.reset();
            }
            return future_.get();
        }

    private:
        std::unique_ptr<DevService>& service_;
        std::future<TokenResult> future_;
    };

    // The waiting login sessions once there are `count` of them (within five seconds).
    json::array waitForSessions(std::size_t count) {
        json::array sessions;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            sessions = service_->Get("/control/sessions").Json().at("sessions").as_array();
            // At the deadline the last list is returned whatever its size, so callers check the
            // size themselves.
            if (sessions.size() == count || std::chrono::steady_clock::now() > deadline) return sessions;
            std::this_thread::sleep_for(10ms);  // polls another process
        }
    }

    // Auth whose link opener records the link and answers the login page like a user would.
    Auth authClicking(const std::string& action) {
        // The returned Auth refers to this fixture through the opener and the limiter, so it must
        // not outlive the test.
        Auth::Options options;
        // Called by GetToken while its connection stays open. The decision is posted before the
        // opener returns, and the token or the cancel then arrives over that connection.
        options.openLink = [this, action](const std::string& link) -> VoidResult {
            links_.push_back(link);
            auto page = HttpCall("GET", link);
            EXPECT_EQ(page.status, 200) << link << "\n" << page.body;
            EXPECT_NE(page.body.find("Allow"), std::string::npos);
            EXPECT_NE(page.body.find("Cancel"), std::string::npos);
            // The form carries the session taken from the link, which ties the decision to this
            // login and not to another one waiting at the same time.
            auto decided =
                HttpCall("POST", service_->BaseUrl() + "/login", "session=" + sessionOf(link) + "&action=" + action,
                         "application/x-www-form-urlencoded");
            EXPECT_EQ(decided.status, 200) << decided.body;
            return {};
        };
        options.dial = WsDialOptions{};
        options.limiter = &limiter_;
        return Auth(options);
    }

    // Gets a token straight from the control API, so the connection tests do not depend on the
    // login working.
    std::string issueToken() {
        auto reply = service_->Post("/control/issue-token", R"({"username":"anna"})");
        EXPECT_EQ(reply.status, 200);
        return std::string(reply.Json().at("token").as_string());
    }

    // The handshakes the service recorded, with the latest at the back. Their number shows whether
    // a dial reached it.
    json::array handshakes() { return service_->Get("/control/handshakes").Json().at("handshakes").as_array(); }

    std::unique_ptr<DevService> service_;
    std::vector<std::string> links_;
    // Ten seconds pass between attempts, so tests do not wait for each other.
    TokenBucket limiter_{1.0, 1.0, [] {
                             // Each reading is ten seconds later than the one before: 10, 20, 30.
                             // At one token a second and room for one, the bucket is full again
                             // each time. The counter is static, so time also moves forward from
                             // one fixture object to the next.
                             static std::atomic<long> step{0};
                             return TokenBucket::TimePoint{} + std::chrono::seconds(step += 10);
                         }};
};

TEST_F(ConnectionTest, GetTokenAllowedInBrowserGivesTokenAndUserName) {
    TokenResult result = authClicking("allow").GetToken();

    ASSERT_FALSE(result.error) << result.error->message();
    EXPECT_EQ(result.userName, "anna");
    EXPECT_EQ(result.token.size(), 64U);
    EXPECT_TRUE(result.downloadUrl.empty());
    EXPECT_TRUE(result.minVersion.empty());
    ASSERT_EQ(links_.size(), 1U);
    // Exactly one link was opened, and it leads to the service the settings name.
    EXPECT_TRUE(links_[0].starts_with(service_->BaseUrl() + "/login?session=")) << links_[0];

    auto tokens = service_->Get("/control/tokens").Json().at("tokens").as_array();
    ASSERT_FALSE(tokens.empty());
    // Compares with the service's own record, so a token altered on the way would be noticed.
    EXPECT_EQ(tokens.back().at("token").as_string(), result.token);
    // The request is the fixed text with the agent version printed with one decimal.
    auto messages = service_->Get("/control/messages").Json().at("messages").as_array();
    EXPECT_EQ(messages.back().at("text").as_string(), R"({"cmd": "get-token", "agent_version": 6.7})");
}

TEST_F(ConnectionTest, GetTokenWhenAgentTooOldGivesVersionAndLinkAndOpensNothing) {
    // The agent reports 6.7 and the service asks for 7. The minimum comes back as text with one
    // decimal, "7.0", and the status itself becomes the error's message.
    service_->Configure(R"({"token_status":"error","min_agent_version":7})");
    TokenResult result = authClicking("allow").GetToken();

    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "error");
    EXPECT_EQ(result.minVersion, "7.0");
    EXPECT_EQ(result.downloadUrl, "https://dl.example/agent");
    EXPECT_TRUE(result.token.empty());
    EXPECT_TRUE(result.userName.empty());
    // Allowing the login was prepared, but the opener must not be called at all for an agent that
    // is too old.
    EXPECT_TRUE(links_.empty());
}

TEST_F(ConnectionTest, GetTokenCancelledInBrowser) {
    TokenResult result = authClicking("cancel").GetToken();
    ASSERT_TRUE(result.error);
    // A cancel is an error with a text of its own and no minimum version, which tells it from the
    // answer to an old agent.
    EXPECT_EQ(result.error->message(), "user cancel authorization");
    EXPECT_TRUE(result.token.empty());
    EXPECT_TRUE(result.minVersion.empty());
}

TEST_F(ConnectionTest, GetTokenMessageWithoutTokenGivesEmptyTokenAndNoError) {
    service_->Configure(R"({"omit_token":true})");
    TokenResult result = authClicking("allow").GetToken();
    // A message without a token is not an error, so a caller has to look for an empty token
    // itself.
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.token.empty());
    EXPECT_EQ(result.userName, "anna");
}

TEST_F(ConnectionTest, GetTokenWithUnexpectedStatusOpensNoLinkButWaitsForTheToken) {
    // A status that is neither "ok" nor "error" gives no link and no failure; GetToken goes on
    // waiting for the token message.
    service_->Configure(R"({"token_status":"pending"})");
    Auth auth = authClicking("allow");
    PendingToken pending(auth, service_);

    // The login is finished elsewhere (here through the control API) while the agent waits.
    json::array sessions = waitForSessions(1);
    // The waiting session proves that the request has reached the service. Without it,
    // StillWaiting could be true merely because GetToken had not got that far.
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_TRUE(pending.StillWaiting()) << "GetToken must keep waiting";
    auto login = service_->Post("/control/login",
                                R"({"session":")" + std::string(sessions[0].as_string()) + R"(","action":"allow"})");
    ASSERT_EQ(login.status, 200) << login.body;

    TokenResult result = pending.Get();
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.token.size(), 64U);
    EXPECT_TRUE(links_.empty());
}

TEST_F(ConnectionTest, GetTokenFailuresLeaveAllTextsEmpty) {
    {
        Auth::Options options;
        // The opener's error ends GetToken and is passed on with its text unchanged.
        options.openLink = [](const std::string&) -> VoidResult { return fail("no browser"); };
        options.dial = WsDialOptions{};
        TokenResult result = Auth(options).GetToken();
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->message(), "no browser");
        EXPECT_TRUE(result.token.empty() && result.userName.empty() && result.downloadUrl.empty() &&
                    result.minVersion.empty());
    }
    // Points the settings at a port where no service is expected, so the dial itself fails.
    core::InitGlobalVariables(kAgentVersion, "127.0.0.1:1", "tester@host", true);
    TokenResult unreachable = authClicking("allow").GetToken();
    ASSERT_TRUE(unreachable.error);
    EXPECT_TRUE(unreachable.token.empty() && unreachable.minVersion.empty() && unreachable.downloadUrl.empty());
}

TEST_F(ConnectionTest, GetTokenRefusesATokenWithControlCharactersWithoutLoggingIt) {
    const testing::LogCapture logs;
    // The escapes are JSON, so the token the agent receives holds a real line break. It later goes
    // into the Authorization header, where a line break would start a header of its own.
    service_->Configure(R"({"token_text":"abc\r\nX-Injected: 1"})");
    TokenResult result = authClicking("allow").GetToken();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->message(), "the token contains control characters");
    EXPECT_TRUE(result.token.empty());
    EXPECT_TRUE(result.userName.empty());
    // The refusal is logged once by its reason, without any of the token's text.
    EXPECT_EQ(logs.Text().find("X-Injected"), std::string::npos);
    EXPECT_EQ(logs.Count("ParseMsg finished with error: the token contains control characters"), 1);
}

// Agent A asks for a token and goes away; agent B asks. The login decides B's session, never A's.
TEST_F(ConnectionTest, AbandonedLoginSessionEndsWithItsConnection) {
    Auth::Options abandoning;
    abandoning.openLink = [](const std::string&) -> VoidResult { return fail("no browser"); };
    abandoning.dial = WsDialOptions{};
    // The Auth is a temporary and GetToken has returned with the opener's error, so nothing of A
    // is left to keep its connection open.
    ASSERT_TRUE(Auth(abandoning).GetToken().error);
    ASSERT_EQ(waitForSessions(0).size(), 0U) << "A's session must end with its connection";

    service_->Configure(R"({"token_status":"pending"})");  // B and C open no link: the login comes from outside
    Auth b = authClicking("allow");
    PendingToken pendingB(b, service_);
    // Waiting for B's session before C starts fixes their ages: B is the older one, whatever the
    // threads do.
    ASSERT_EQ(waitForSessions(1).size(), 1U);
    Auth c = authClicking("allow");
    PendingToken pendingC(c, service_);
    ASSERT_EQ(waitForSessions(2).size(), 2U);

    // The control call decides the newest live session (C's, the one a person just asked for).
    for (PendingToken* decided : {&pendingC, &pendingB}) {
        auto login = service_->Post("/control/login", "{}");
        ASSERT_EQ(login.status, 200) << login.body;
        TokenResult result = decided->Get();
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.token.size(), 64U);
        // Checked while B is still undecided; in the second round its result has already been
        // taken.
        if (decided == &pendingC) {
            EXPECT_TRUE(pendingB.StillWaiting()) << "the older session was decided";
        }
    }
    EXPECT_EQ(waitForSessions(0).size(), 0U);
}

TEST_F(ConnectionTest, GetTokenLogsNeitherTheTokenNorTheTokenMessage) {
    const testing::TempDir dir;
    const std::string logFile = dir.file("agent.csv");
    log::InitLogs(logFile);
    TokenResult result = authClicking("allow").GetToken();
    // Logging goes back to stderr before the first ASSERT, so a failing test does not leave the
    // log in a folder that is about to be removed.
    log::ResetToStderr();
    ASSERT_FALSE(result.error);

    const std::string log = testing::ReadFile(logFile);
    EXPECT_EQ(log.find(result.token), std::string::npos);
    // The expected lines show that the log really was written; in an empty file the search for the
    // token would prove nothing.
    for (const char* line : {"Connecting to ws unauth...", "ConnectWebsocketUnAuth finished successfuly",
                             "Listen to get token", "Got token", "ListenWebsocketUnAuthGetToken finished successfuly",
                             "ParseMsg start", "ParseMsg finished successfuly"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(ConnectionTest, ConnectSendsExactlyOneAddedHeaderAndGivesAWorkingConnection) {
    const std::string token = issueToken();
    DialResult result = authClicking("allow").ConnectWebsocketToken(token);
    ASSERT_FALSE(result.error) << result.error->message();
    ASSERT_TRUE(result.connection);
    ASSERT_TRUE(result.response);
    // 101 is the HTTP status for switching protocols, which a WebSocket handshake ends with on
    // success.
    EXPECT_EQ(result.response->status, 101);

    const json::object last = handshakes().back().as_object();
    EXPECT_EQ(last.at("path").as_string(), "/agent/provider/");
    // Header names a WebSocket handshake needs anyway, in lower case to match the lowered copy
    // below. Whatever is not listed counts as added by the agent.
    const std::set<std::string> standard = {"host", "upgrade", "connection", "sec-websocket-key",
                                            "sec-websocket-version"};
    std::vector<std::pair<std::string, std::string>> added;
    for (const auto& header : last.at("headers").as_array()) {
        std::string name(header.as_array()[0].as_string());
        std::string lowered = name;
        // tolower is undefined for negative values, which a plain char can hold, hence the cast to
        // unsigned char.
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!standard.contains(lowered)) added.emplace_back(name, std::string(header.as_array()[1].as_string()));
    }
    ASSERT_EQ(added.size(), 1U);
    // The name is compared as it was sent, not in lower case, so its spelling is fixed too.
    EXPECT_EQ(added[0].first, "Authorization");
    EXPECT_EQ(added[0].second, "JWT " + token);

    // The connection carries the protocol both ways.
    ASSERT_TRUE(result.connection->WriteText(GetUserRequest(kAgentVersion)));
    auto answer = result.connection->Read();
    ASSERT_TRUE(answer) << answer.error().message();
    auto user = core::json::Decode<GetUserResponse>(*answer);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Login, "anna");

    // Close() from another thread ends a read that waits (nothing more is sent).
    auto reading = std::async(std::launch::async, [&] { return result.connection->Read(); });
    // The timeout shows that Read has not returned on its own, so its end below comes from
    // Close().
    EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout) << "the read must wait";
    result.connection->Close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(reading.get());
}

TEST_F(ConnectionTest, ConcurrentWritesNeverInterleave) {
    DialResult result = authClicking("allow").ConnectWebsocketToken(issueToken());
    ASSERT_TRUE(result.connection);
    // Clears the records but keeps the connection, so the answers counted below are those of the
    // writers.
    ASSERT_EQ(service_->Post("/control/reset", "{}").status, 200);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    {
        // The block ends by joining the threads, so all writes are done before the service is
        // asked.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // Lengths run from 1000 to 1024 characters, so frames mixed with each other
                    // would not pass as valid JSON.
                    std::string padding(1000 + static_cast<std::size_t>(i), 'x');
                    auto text = R"({"cmd":"healthy","agent_time":")" + padding + R"(","n":)" +
                                std::to_string(t * kEach + i) + "}";
                    EXPECT_TRUE(result.connection->WriteText(text));
                }
            });
        }
    }
    json::array answers;
    // The service reads at its own pace, so up to 200 polls about 10 ms apart give it time to
    // record all 100.
    for (int i = 0; i < 200 && answers.size() < kThreads * kEach; ++i) {
        answers = service_->Get("/control/answers").Json().at("answers").as_array();
        if (answers.size() < kThreads * kEach) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::int64_t> seen;
    for (const auto& a : answers) {
        ASSERT_TRUE(a.is_object()) << "a frame was mangled: " << json::serialize(a);
        seen.insert(a.at("n").as_int64());
    }
    // With 100 answers and 100 different numbers, no message was lost or came twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// One refusal: what the service is set to, whether the token is a real one, and the HTTP status
// expected. The name becomes part of the test's name, where GoogleTest takes letters and digits
// but no spaces.
struct RefusalCase {
    const char* name;
    const char* config;
    bool validToken;
    int expectedStatus;
};

// Adds the parameter to the whole ConnectionTest fixture, so each case gets a service of its own.
class ConnectRefusalTest : public ConnectionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusalTest, RefusedHandshakeKeepsItsStatus) {
    service_->Configure(GetParam().config);
    const std::string token = GetParam().validToken ? issueToken() : "not-a-token";
    DialResult result = authClicking("allow").ConnectWebsocketToken(token);
    EXPECT_TRUE(result.error);
    EXPECT_FALSE(result.connection);
    // A refusal gives an error and no connection but keeps the response, so a caller can tell a
    // bad token (401) from a failing service (502).
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->status, GetParam().expectedStatus);
}

// The first case fails because of its token although the service is set to accept; the second has
// a good token and fails because of the service.
INSTANTIATE_TEST_SUITE_P(Statuses, ConnectRefusalTest,
                         ::testing::Values(RefusalCase{"UnknownToken", R"({"provider_status":0})", false, 401},
                                           RefusalCase{"BadGateway", R"({"provider_status":502})", true, 502}),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

TEST_F(ConnectionTest, SecondConnectWithinTheSameSecondIsRefusedWithoutDialling) {
    // The frozen clock makes the two attempts fall in the same instant however slowly the test
    // runs, so the second finds the bucket empty.
    TokenBucket sameSecond(1.0, 1.0, frozenClock());
    Auth::Options options;
    options.dial = WsDialOptions{};
    options.limiter = &sameSecond;
    Auth auth(options);
    const std::string token = issueToken();

    DialResult first = auth.ConnectWebsocketToken(token);
    ASSERT_FALSE(first.error) << first.error->message();
    // Taken after the first connect, which is already in the list.
    const std::size_t dialled = handshakes().size();

    DialResult second = auth.ConnectWebsocketToken(token);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->message(), "too many requests");
    EXPECT_FALSE(second.connection);
    // No response comes with this error, unlike a refusal by the service, because nothing was
    // sent.
    EXPECT_FALSE(second.response);
    EXPECT_EQ(handshakes().size(), dialled);
}

class TlsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first argument turns TLS on, and the service's certificate files go into certDir_.
        // That folder is declared before service_, so it is removed after the service is gone.
        service_ = DevService::Start({true, certDir_.path(), {}, {}, 0});
        ASSERT_TRUE(service_);
        // The last argument is false here and true for the plain service; the login link then
        // starts with https.
        core::InitGlobalVariables(kAgentVersion, service_->Host(), "tester@host", false);
    }
    void TearDown() override { service_.reset(); }

    testing::TempDir certDir_;
    std::unique_ptr<DevService> service_;
    // Ten seconds pass between attempts, so tests do not wait for each other.
    TokenBucket limiter_{1.0, 1.0, [] {
                             static std::atomic<long> step{0};
                             return TokenBucket::TimePoint{} + std::chrono::seconds(step += 10);
                         }};
};

TEST_F(TlsConnectionTest, TrustedThroughExtraCaFileWorksEndToEnd) {
    Auth::Options options;
    options.dial = WsDialOptions{};
    // Certificates signed by the test's own authority are accepted through this file. The
    // browser's part below needs the same file for its own request.
    options.dial.extraCaFile = service_->CaFile();
    options.limiter = &limiter_;
    options.openLink = [&](const std::string& link) -> VoidResult {
        EXPECT_TRUE(link.starts_with("https://")) << link;
        // Skips the page check of authClicking and posts the decision at once, over TLS as well.
        auto decided = HttpCall("POST", service_->BaseUrl() + "/login", "session=" + sessionOf(link) + "&action=allow",
                                "application/x-www-form-urlencoded", service_->CaFile());
        EXPECT_EQ(decided.status, 200) << decided.body << decided.error;
        return {};
    };
    Auth auth(options);
    TokenResult token = auth.GetToken();
    ASSERT_FALSE(token.error) << token.error->message();

    // Uses the token from the login above, so both connections are made with the same trust
    // settings.
    DialResult connected = auth.ConnectWebsocketToken(token.token);
    ASSERT_FALSE(connected.error) << connected.error->message();
    ASSERT_TRUE(connected.connection->WriteText(GetVersionRequest(kAgentVersion)));
    auto answer = connected.connection->Read();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"get_version\""), std::string::npos);
}

TEST_F(TlsConnectionTest, UntrustedCertificateFailsTheHandshake) {
    Auth::Options options;
    options.dial = WsDialOptions{};  // system store only
    options.limiter = &limiter_;
    // The token's text does not matter: the TLS handshake fails before any HTTP request could
    // carry it.
    DialResult result = Auth(options).ConnectWebsocketToken("whatever");
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->message().find("certificate verify failed"), std::string::npos) << result.error->message();
    EXPECT_FALSE(result.connection);
    // No HTTP exchange took place, so there is no response to keep, unlike a handshake refused
    // with a status.
    EXPECT_FALSE(result.response);
}

}  // namespace
}  // namespace morvik::service
