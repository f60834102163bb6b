// SPDX-License-Identifier: Apache-2.0
// Batch signing, verification and the certificate, key, logs and health commands, sent by the real
// dev service to the agent's core over loopback sockets. The test plays the bridge: it takes the
// status messages and answers ENTER_KEY over the password channel with a password or "cancel".

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "../service/scripted_provider.hpp"
#include "agent_harness.hpp"
#include "dev_service.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/core/status.hpp"
#include "morvik/crypto/fake_signature.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::service {
namespace {

using morvik::testing::AgentHarness;
using morvik::testing::DevService;
using morvik::testing::ScriptedProvider;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::EncodeBase64;

// Runs the agent's core end to end: each test starts an AgentHarness, has the dev service send
// commands as JSON, and checks the answers together with the status messages, the provider's
// recorded calls and the log. The service outlives a single test, so SetUp cuts old connections
// and clears its records before the next one counts answers. Provider hooks and wrong passwords
// are set before the agent starts, and the agent must be listening before a command is posted.
// Tests wait for statuses or answers instead of assuming timing, and many end with
// expectNothingLeft.
constexpr const char* kDefaults =
    R"({"user_status":"ok","min_agent_version":7,"download_agent_url":"https://dl.example/agent",)"
    R"("provider_status":0,"version":{"min_agent_version":1.0,"actual_agent_version":1.0,)"
    R"("download_agent_url":"https://dl.example/agent"}})";
// Answers are compared with this as serialized text, so the order of the members counts as well as
// their values. It is the whole answer to a cancelled batch: signatures made before the cancel are
// not part of it.
constexpr const char* kCancelled = R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})";
// The answer when the agent knows a command but cannot carry it out, here for an undecodable
// document or an unknown certificate. A command it does not recognise gets "Unknown message"
// instead.
constexpr const char* kGenericError = R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})";

// Builds the text by hand around the serialized list, so that extra can be spliced in as raw JSON
// members. With one document "QQ==" and the extra "password":"pw" the text ends in
// [{"id":1,"doc":"QQ=="}],"password":"pw"}. The documents are not checked, which lets a test send
// invalid Base64; extra must be valid members without a leading comma.
std::string batchCommand(const std::vector<std::string>& docs, const std::string& extra = "") {
    json::array list;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Ids count from 1, so the result for docs[1] comes back with id 2.
        list.push_back(json::object{{"id", static_cast<int>(i + 1)}, {"doc", docs[i]}});
    }
    std::string text = R"({"cmd":"get_batch_signatures","archive_name":"march.zip","agent_cert_id":"1",)"
                       R"("documents_bytes":)" +
                       json::serialize(list);
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

// Three different texts, so each has a Base64 form of its own and the log can be searched for one
// of them.
std::vector<std::string> threeDocs() {
    return {EncodeBase64("first contract"), EncodeBase64("second contract"), EncodeBase64("third contract")};
}

// The service is shared through static helpers, while provider_ and agent_ are new for each test.
// SetUp does not start the agent, because some tests must prepare the provider first.
class CommandsTest : public morvik::testing::DevServiceSuite {
protected:

    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        service_->Configure(kDefaults);
        // The order matters: agents are cut off and counted down to zero before the reset, so a
        // late answer from the previous test's connection cannot land among the cleared records.
        ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        ASSERT_TRUE(waitAgents(0));
        ASSERT_EQ(service_->Post("/control/reset", "{}").status, 200);
    }

    // The agent with the scripted provider (its certificates loaded), connected and listening.
    void startAgent(const std::string& mode = "fake") {
        (void)provider_->GetCertificates(false);
        // The test keeps its own reference to the provider to read what was recorded. With a
        // provider given, mode no longer picks one but still decides whether the agent asks for a
        // password.
        AgentHarness::Options options;
        options.host = service_->Host();
        options.mode = mode;
        options.provider = provider_;
        agent_ = std::make_unique<AgentHarness>(options);
        // True means the loop has reported that it listens, so a command posted next finds an
        // agent. A failed ASSERT here returns from this helper alone; the test body goes on.
        ASSERT_TRUE(agent_->ConnectAndListen(issueToken()));
    }

    static std::string issueToken() { return service_->IssueToken(); }
    static bool waitAgents(std::size_t count) { return service_->WaitAgents(count); }
    // The index the next answer will get. Tests compare it with 0 after the reset in SetUp to show
    // that a command was left unanswered.
    static std::size_t answerCount() {
        return service_->Get("/control/answers").Json().at("next").to_number<std::size_t>();
    }
    // Sends a command without waiting for its answer; the index its answer will have.
    static std::size_t post(const std::string& command) { return service_->SendCommand(command); }
    // Tests check is_object() before they read several members, since at() on a value that is no
    // object throws.
    static json::value answerAt(std::size_t index, std::chrono::milliseconds timeout = 20s) {
        return service_->AnswerAt(index, timeout);
    }

    // Blocks until the answer is there, so it suits commands that need nothing from the test
    // meanwhile. A batch that prompts needs post, then offer, then answerAt.
    static json::value send(const std::string& command) { return answerAt(post(command)); }

    // True means that a waiting task took the value. With a short timeout it doubles as a probe:
    // false after 100 ms shows that nobody was waiting for a password.
    bool offer(const std::string& value, std::chrono::milliseconds timeout = 10s) {
        return agent_->Offer(value, timeout);
    }

    // Keeps the order of arrival, so a test can compare the whole progress sequence. The drain
    // runs on its own thread, so first wait for a status that follows the wanted ones.
    std::vector<std::string> numberFields(core::TypeMsg code) const {
        std::vector<std::string> out;
        for (const auto& s : agent_->Statuses()) {
            if (s.Status == core::String(code)) out.push_back(s.NumberFieldMsg);
        }
        return out;
    }

    bool waitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (agent_->LogText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Once every command has ended: no temporary file, and no task waiting for the page's values.
    void expectNothingLeft() {
        // The tasks must have ended first, since a running one may still hold a temporary file or
        // be about to wait for a password.
        ASSERT_TRUE(agent_->WaitCommandsSettled(10s));
        EXPECT_EQ(agent_->TempFiles(), std::vector<std::string>{});
        // try_send succeeds only while a task waits, so false proves that no prompt was left
        // behind to swallow the password meant for a later batch.
        EXPECT_FALSE(agent_->Lib().Channels.ThreadListenWSocketTo->try_send(core::Secret(std::string("pw"))))
            << "a task still waits for the page's values";
    }

    std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
    // Destroyed before provider_, as members go in reverse order: its destructor waits for command
    // tasks, and those may still be inside the provider's hook.
    std::unique_ptr<AgentHarness> agent_;
};


// ---- Batch signing -------------------------------------------------------------------------------

TEST_F(CommandsTest, SuppliedPasswordSignsEveryDocumentWithoutAPrompt) {
    startAgent();
    const json::value answer = send(batchCommand(threeDocs(), R"("password":"Supplied-Pw-17","is_pass_used":true)"));
    ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
    EXPECT_EQ(answer.at("cmd"), "batch_signatures");
    EXPECT_EQ(answer.at("status"), "ok");
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 3U);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].at("id"), static_cast<int>(i + 1));
        EXPECT_EQ(results[i].at("status"), "ok");
        EXPECT_EQ(results[i].at("signature").as_string(), crypto::FakeSignatureBase64());
    }
    // The last status is handed over before the answer, but recorded by the drain a moment later.
    ASSERT_TRUE(agent_->WaitForStatus(core::AWAITING_SERVER_RESPONSE, 10s));
    EXPECT_TRUE(numberFields(core::ENTER_KEY).empty());
    EXPECT_EQ(numberFields(core::COUNT_OF_SIGN_DOCS),
              (std::vector<std::string>{"Подписание 1/3", "Подписание 2/3", "Подписание 3/3"}));
    // No progress message may follow the status that hands over to the service.
    EXPECT_EQ(agent_->Statuses().back().Status, core::String(core::AWAITING_SERVER_RESPONSE));
    for (const auto& sign : provider_->Signs()) EXPECT_EQ(sign.password, "Supplied-Pw-17");

    const std::string log = agent_->LogText();
    // One sample of each kind that must stay out of the log: the password, a document's content
    // and a signature.
    for (const std::string& secret : {std::string("Supplied-Pw-17"), EncodeBase64("second contract"),
                                      std::string(crypto::FakeSignatureBase64())}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    expectNothingLeft();
}

TEST_F(CommandsTest, FollowUpShowsWhetherTheServiceAcceptedTheBatch) {
    startAgent();
    // The three posts carry "ok", "error" and no status at all; a missing status counts as a
    // failure.
    post(R"({"cmd":"batch_signatures_results","status":"ok"})");
    ASSERT_TRUE(agent_->WaitForStatus(core::FINISH_BATCH_SIGN, 10s));
    post(R"({"cmd":"batch_signatures_results","status":"error","error":"rejected"})");
    ASSERT_TRUE(agent_->WaitForStatus(core::BATCH_SIGN_NOT_FINISHED, 10s, 1));
    post(R"({"cmd":"batch_signatures_results"})");
    // Statuses pile up, so the second failure is told from the first by waiting for a count of 2.
    ASSERT_TRUE(agent_->WaitForStatus(core::BATCH_SIGN_NOT_FINISHED, 10s, 2));
    ASSERT_TRUE(agent_->WaitCommandsSettled(10s));
    EXPECT_EQ(answerCount(), 0U) << "the follow-up is not answered";
}

TEST_F(CommandsTest, PromptRetriesUntilThePasswordIsRight) {
    provider_->wrongPasswords = {"wrong"};
    provider_->carrierMissingFor = {"no-carrier"};
    startAgent();
    const std::size_t index = post(batchCommand(threeDocs()));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    EXPECT_EQ(numberFields(core::ENTER_KEY), std::vector<std::string>{"march.zip"});

    // The empty password is turned down with UN_CORRECT_PASS before any key check, which is why
    // KeyChecks below lists three passwords for four offers.
    ASSERT_TRUE(offer(""));
    ASSERT_TRUE(agent_->WaitForStatus(core::UN_CORRECT_PASS, 10s, 1));
    ASSERT_TRUE(offer("wrong"));
    // Waiting after each offer keeps the attempts in step. The count is 2 because the refusal of
    // the empty password is still in the list.
    ASSERT_TRUE(agent_->WaitForStatus(core::UN_CORRECT_PASS, 10s, 2));
    ASSERT_TRUE(offer("no-carrier"));
    ASSERT_TRUE(agent_->WaitForStatus(core::PRIVATE_KEY_CARRIER_MISSING, 10s, 1));
    ASSERT_TRUE(offer("Typed-Pw-42"));

    const json::value answer = answerAt(index);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok");
    EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);
    std::vector<std::string> checked;
    for (const auto& c : provider_->KeyChecks()) checked.push_back(c.password);
    EXPECT_EQ(checked, (std::vector<std::string>{"wrong", "no-carrier", "Typed-Pw-42"}));
    for (const auto& sign : provider_->Signs()) EXPECT_EQ(sign.password, "Typed-Pw-42");
    EXPECT_EQ(agent_->LogText().find("Typed-Pw-42"), std::string::npos);
    expectNothingLeft();
}

TEST_F(CommandsTest, CancelAtThePromptTwice) {
    startAgent();
    const std::size_t index = post(batchCommand(threeDocs()));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    // The wait for ENTER_KEY makes sure that the batch has begun, so Cancel has someone to reach
    // and returns true.
    EXPECT_TRUE(agent_->Lib().Channels.CancelBatch->Cancel());
    EXPECT_EQ(json::serialize(answerAt(index)), kCancelled);
    ASSERT_TRUE(agent_->WaitForStatus(core::CANCEL_BATCH_SIGN, 10s));
    // Repeated once the answer and the status show that the batch is over. A cancel that was kept
    // here could strike the next batch.
    EXPECT_FALSE(agent_->Lib().Channels.CancelBatch->Cancel()) << "the second cancel finds nobody";
    EXPECT_TRUE(provider_->Signs().empty());
    // Position 1 is right behind the opening brace, so this checks the first member without fixing
    // the time in the rest. It also shows that the agent still serves commands after a cancel.
    EXPECT_EQ(json::serialize(send(R"({"cmd":"heathcheck"})")).find(R"("cmd":"healthy")"), 1U);
    expectNothingLeft();
}

TEST_F(CommandsTest, CancelAfterTheFirstOfThreeStopsBeforeTheSecond) {
    // Runs inside the provider's signing call. It is set before startAgent, yet agent_ is valid
    // when it runs, since nothing is signed until a command is sent.
    provider_->onSign = [this](int number) {
        if (number != 1) return;
        // Latched while the first document is signed; nobody waits for a password meanwhile.
        EXPECT_TRUE(agent_->Lib().Channels.CancelBatch->Cancel());
        EXPECT_FALSE(offer("pw", 100ms));
    };
    startAgent();
    EXPECT_EQ(json::serialize(send(batchCommand(threeDocs(), R"("password":"pw","is_pass_used":true)"))), kCancelled);
    ASSERT_TRUE(agent_->WaitForStatus(core::CANCEL_BATCH_SIGN, 10s));
    EXPECT_EQ(provider_->Signs().size(), 1U);
    // Progress is reported before a document is signed, so the missing "2/3" shows that the cancel
    // was seen before the second one began.
    EXPECT_EQ(numberFields(core::COUNT_OF_SIGN_DOCS), std::vector<std::string>{"Подписание 1/3"});
    EXPECT_EQ(agent_->Statuses().back().Status, core::String(core::CANCEL_BATCH_SIGN));
    expectNothingLeft();
}

TEST_F(CommandsTest, OneFailingDocumentAmongThree) {
    startAgent();
    auto docs = threeDocs();
    // Fails when decoded, which must cost this document alone and not the batch.
    docs[1] = "not Base64 at all";
    const json::value answer = send(batchCommand(docs, R"("password":"pw","is_pass_used":true)"));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok");
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].at("status"), "ok");
    // The 47 characters end just after the name "error", so the id, the empty signature and the
    // status are fixed while the message's wording stays free.
    EXPECT_EQ(json::serialize(results[1]).substr(0, 47), R"({"id":2,"signature":"","status":"error","error")");
    EXPECT_EQ(results[1].at("error_code"), 50000);
    EXPECT_EQ(results[2].at("status"), "ok");
    ASSERT_TRUE(agent_->WaitForStatus(core::AWAITING_SERVER_RESPONSE, 10s));
    // The failing document is counted too, so progress still reaches the third.
    EXPECT_EQ(numberFields(core::COUNT_OF_SIGN_DOCS).size(), 3U);
    expectNothingLeft();
}

TEST_F(CommandsTest, EmptyDocumentListAnswersOkWithoutAPrompt) {
    startAgent();
    // The answer has no signatures member at all, rather than an empty list.
    EXPECT_EQ(json::serialize(send(batchCommand({}))), R"({"cmd":"batch_signatures","status":"ok"})");
    EXPECT_TRUE(numberFields(core::ENTER_KEY).empty());
    EXPECT_TRUE(provider_->KeyChecks().empty());
    expectNothingLeft();
}

TEST_F(CommandsTest, KeylessModeNeverAsksForThePassword) {
    startAgent("keyless");
    const json::value answer = send(batchCommand(threeDocs()));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok");
    EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);
    EXPECT_TRUE(numberFields(core::ENTER_KEY).empty());
    // No password came with the command and none was typed, yet the provider must still be given
    // one that is not empty.
    for (const auto& sign : provider_->Signs()) EXPECT_FALSE(sign.password.empty());
    expectNothingLeft();
}

TEST_F(CommandsTest, ConnectionLostBetweenDocumentsLeavesNothingForTheNextBatch) {
    std::promise<void> lost;
    // Holds the first signature until the connection is down and listening has ended, so the batch
    // is sure to find it gone before the second document.
    provider_->onSign = [this, &lost](int number) {
        if (number != 1) return;
        EXPECT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        EXPECT_TRUE(agent_->WaitListenEnd(10s).has_value());
        lost.set_value();
    };
    startAgent();
    post(batchCommand(threeDocs(), R"("password":"pw","is_pass_used":true)"));
    // Without this wait WaitCommandsSettled could return before the command's task had started,
    // and the counts below would be read too early.
    ASSERT_EQ(lost.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(agent_->WaitCommandsSettled(10s));
    EXPECT_EQ(provider_->Signs().size(), 1U) << "the rest is not signed for a connection that is gone";
    EXPECT_EQ(answerCount(), 0U);
    EXPECT_EQ(agent_->TempFiles(), std::vector<std::string>{});

    // The next connection's batch gets the password typed for it.
    provider_->onSign = nullptr;
    // The service must count no agent before the new one connects, so that the next batch goes to
    // the new connection.
    ASSERT_TRUE(waitAgents(0));
    ASSERT_TRUE(agent_->ConnectAndListen(issueToken()));
    const std::size_t index = post(batchCommand({EncodeBase64("next")}));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(offer("Next-Pw"));
    EXPECT_EQ(answerAt(index).at("status"), "ok");
    EXPECT_EQ(provider_->Signs().back().password, "Next-Pw");
    expectNothingLeft();
}

TEST_F(CommandsTest, ConnectionLostAtThePromptReleasesIt) {
    startAgent();
    post(batchCommand(threeDocs()));
    // Makes sure the task is at the prompt when the connection goes; its wait must then end with
    // neither a password nor a cancel.
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
    ASSERT_TRUE(agent_->WaitListenEnd(10s).has_value());
    ASSERT_TRUE(agent_->WaitCommandsSettled(10s));
    EXPECT_TRUE(provider_->Signs().empty());
    EXPECT_EQ(answerCount(), 0U);
    expectNothingLeft();
}

TEST_F(CommandsTest, TwoBatchesAtOnceAndAStrayPassword) {
    startAgent();
    // A password offered now must not be stored and used by one of the batches that follow.
    EXPECT_FALSE(offer("Stray-Pw", 100ms)) << "no batch waits, nobody takes it";
    const std::size_t first = post(batchCommand(threeDocs(), R"("password":"pw1","is_pass_used":true)"));
    const std::size_t second = post(batchCommand(threeDocs(), R"("password":"pw2","is_pass_used":true)"));
    // Either batch may finish first, so both answers get the same checks and neither index is tied
    // to a particular batch.
    for (std::size_t index : {first, second}) {
        const json::value answer = answerAt(index);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.at("status"), "ok");
        EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);
    }
    // Each batch ends with an AWAITING_SERVER_RESPONSE of its own, hence the count of 2.
    EXPECT_TRUE(agent_->WaitForStatus(core::AWAITING_SERVER_RESPONSE, 10s, 2));
    EXPECT_EQ(agent_->LogText().find("Stray-Pw"), std::string::npos);
    expectNothingLeft();
}

// ---- Verification, certificate, key, logs and health commands -----------------------------------

TEST_F(CommandsTest, VerificationGivesOneItemPerStoredSignature) {
    startAgent();
    const std::string document = EncodeBase64("the contract");
    struct Case {
        std::string signatures;
        const char* answer;
    };
    // The second case drops the signature that cannot be decoded and keeps the other. A null in
    // place of the list gives an empty result, not an error.
    const Case cases[] = {
        {"[\"" + EncodeBase64("sig one") + "\",\"" + EncodeBase64("sig two") + "\"]",
         R"({"cmd":"signature_verify_info","result":[{"value_type":"raw_command_line","value":"verified: sig one"},)"
         R"({"value_type":"raw_command_line","value":"verified: sig two"}]})"},
        {"[\"" + EncodeBase64("sig one") + "\",\"%%% not base64\"]",
         R"({"cmd":"signature_verify_info","result":[{"value_type":"raw_command_line","value":"verified: sig one"}]})"},
        {"null", R"({"cmd":"signature_verify_info","result":[]})"},
    };
    for (const auto& c : cases) {
        const std::string command =
            R"({"cmd":"signature_verify","document_bytes":")" + document + R"(","signatures":)" + c.signatures + "}";
        EXPECT_EQ(json::serialize(send(command)), c.answer) << c.signatures;
    }
    // An undecodable document differs from a bad signature: nothing can be verified without it, so
    // the whole command fails.
    EXPECT_EQ(json::serialize(send(R"({"cmd":"signature_verify","document_bytes":"%%%","signatures":["ZG9j"]})")),
              kGenericError);
    expectNothingLeft();
}

TEST_F(CommandsTest, CertificatesReloadOnlyWhenAsked) {
    startAgent();
    const json::value answer = send(R"({"cmd":"get_certs","update":true})");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("cmd"), "certs_info");
    EXPECT_EQ(answer.at("agent_host_name"), "tester@agent");
    EXPECT_EQ(answer.at("data").as_array().size(), 1U);
    send(R"({"cmd":"get_certs"})");
    // startAgent has already loaded the certificates once, so the list is longer than the two
    // commands. The last two entries are theirs: true for the update, false for the plain request.
    const std::vector<bool> reloads = provider_->Reloads();
    ASSERT_GE(reloads.size(), 2U);
    EXPECT_EQ((std::vector<bool>{reloads[reloads.size() - 2], reloads.back()}), (std::vector<bool>{true, false}));
}

TEST_F(CommandsTest, GenericErrorAnswers) {
    startAgent();
    EXPECT_EQ(json::serialize(send(R"({"cmd":"check_privkey","agent_cert_id":"no-such-cert"})")), kGenericError);
    EXPECT_EQ(json::serialize(send(R"({"cmd":"check_privkey","agent_cert_id":"1"})")),
              R"({"cmd":"privkey_checked","status":"ok"})");
    // Command names are matched with their case: the capital H makes this one unknown.
    EXPECT_EQ(json::serialize(send(R"({"cmd":"Heathcheck"})")), R"({"cmd":"error","value":"Unknown message"})");
}

TEST_F(CommandsTest, HealthCheckTimeForm) {
    startAgent();
    const json::value answer = send(R"({"cmd":"heathcheck"})");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("cmd"), "healthy");
    const std::string time(answer.at("agent_time").as_string());
    // The fraction is optional, has at most seven digits and may not end in zero: seconds of
    // "00.25" fit, "00.250" do not. A numeric offset and a zone name follow.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,6}[1-9])? [+-]\d{4} \S+)")))
        << time;
}

// Member names of a ZIP archive, read with libzip.
std::vector<std::string> zipNames(const std::string& bytes) {
    std::vector<std::string> names;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller, so bytes has to outlive the archive, which is
    // closed before the return.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    if (archive == nullptr) {
        // An opened archive owns the source and zip_close releases it; after a failed open it is
        // still ours to free.
        if (source != nullptr) zip_source_free(source);
        return names;
    }
    // The name belongs to the archive, so it is copied into the vector before zip_close.
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.emplace_back(zip_get_name(archive, i, 0));
    zip_close(archive);
    return names;
}

TEST_F(CommandsTest, LogsArchiveHoldsOneToSevenDays) {
    startAgent();
    // Nine older daily logs beside today's.
    const fs::path logs = agent_->Lib().Paths->GetLogPath();
    const auto now = fs::file_time_type::clock::now();
    for (int day = 1; day <= 9; ++day) {
        const fs::path file = logs / ("2024-03-0" + std::to_string(day) + ".csv");
        morvik::testing::WriteFile(file, "log of day " + std::to_string(day) + "\n");
        // Day 1 becomes 19 days old and day 9 becomes 11, so write times rise with the names and
        // all are older than today's log.
        fs::last_write_time(file, now - std::chrono::hours(24 * (20 - day)));
    }
    struct Case {
        const char* command;
        std::size_t members;
    };
    // The number counts daily logs, not their age: 3 gives three members although the added files
    // are at least 11 days old. A missing, zero or negative value gives 1, and 30 is cut to 7.
    const Case cases[] = {
        {R"({"cmd":"get_logs"})", 1},
        {R"({"cmd":"get_logs","days":0})", 1},
        {R"({"cmd":"get_logs","days":-5})", 1},
        {R"({"cmd":"get_logs","days":3})", 3},
        {R"({"cmd":"get_logs","days":30})", 7},
    };
    for (const auto& c : cases) {
        const json::value answer = send(c.command);
        ASSERT_TRUE(answer.is_object()) << c.command;
        EXPECT_EQ(answer.at("cmd"), "logs");
        EXPECT_EQ(answer.at("certificates").as_array().size(), 1U);
        auto bytes = core::DecodeBase64(answer.at("zip_logs").as_string());
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(zipNames(*bytes).size(), c.members) << c.command;
    }
    expectNothingLeft();
}

// Days that cannot be read are answered as a command the agent cannot handle; the loop goes on.
TEST_F(CommandsTest, DaysThatDoNotFitAreAnsweredAndTheLoopGoesOn) {
    startAgent();
    // A string instead of a number, and 2 to the 40th, which is too large for a 32-bit integer.
    for (const char* command : {R"({"cmd":"get_logs","days":"7"})", R"({"cmd":"get_logs","days":1099511627776})"}) {
        EXPECT_EQ(json::serialize(send(command)), R"({"cmd":"error","value":"Unknown message"})") << command;
        // A zero timeout just looks: no result means that StartListen has not returned.
        EXPECT_FALSE(agent_->WaitListenEnd(0ms)) << command << ": still listening";
    }
    EXPECT_EQ(json::serialize(send(R"({"cmd":"heathcheck"})")).find(R"("cmd":"healthy")"), 1U);
}

}  // namespace
}  // namespace morvik::service
