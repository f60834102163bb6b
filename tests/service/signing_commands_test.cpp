// SPDX-License-Identifier: Apache-2.0
// Verification and batch signing, run through their rows of the dispatch table on an assembled
// agent; the test plays the page's side of the batch password prompt.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "batch_signing.hpp"
#include "command_fixture.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/crypto/fake_signature.hpp"
#include "morvik/service/signing.hpp"

namespace json = boost::json;
using morvik::core::EncodeBase64;
using morvik::core::String;
using morvik::core::TypeMsg;
using morvik::core::UserDataStruct;
using morvik::core::AWAITING_SERVER_RESPONSE;
using morvik::core::BATCH_SIGN_NOT_FINISHED;
using morvik::core::CANCEL_BATCH_SIGN;
using morvik::core::COUNT_OF_SIGN_DOCS;
using morvik::core::ENTER_KEY;
using morvik::core::FINISH_BATCH_SIGN;
using morvik::core::PRIVATE_KEY_CARRIER_MISSING;
using morvik::core::UN_CORRECT_PASS;
using namespace std::chrono_literals;

namespace {

std::string batchRequest(const std::vector<std::string>& docs, const std::string& extra = "") {
    json::array list;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        list.push_back(json::object{{"id", static_cast<int>(i + 1)}, {"doc", docs[i]}});
    }
    std::string text = R"({"cmd":"get_batch_signatures","archive_name":"contracts.zip","agent_cert_id":"1","documents_bytes":)" +
                       json::serialize(list);
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

std::vector<std::string> threeDocs() {
    return {EncodeBase64("first document"), EncodeBase64("second document"), EncodeBase64("third document")};
}

}  // namespace

class SigningCommandsTest : public morvik::testing::CommandFixture {
protected:
    void SetUp() override { Run(R"({"cmd":"get_certs"})"); }

    // Runs a batch on a task of its own, as the command loop does, so the test can answer its prompt.
    std::unique_ptr<Background> StartBatch(const std::string& request) { return Start(request); }
    static json::value Finish(std::unique_ptr<Background>& batch) { return batch->Finish(); }
    std::vector<std::string> NumberFields(TypeMsg code) const {
        std::vector<std::string> out;
        for (const auto& s : Statuses()) {
            if (s.Status == String(code)) out.push_back(s.NumberFieldMsg);
        }
        return out;
    }
    void ExpectNothingLeft() {
        EXPECT_TRUE(TempFiles().empty()) << "left in the temporary folder: " << TempFiles().size();
        EXPECT_FALSE(TakenNow("cancel")) << "a task still waits for the page's values";
    }
};

namespace {

// The saved login's LastSignDate in the agent's local time, parsed back to a point in time.
std::optional<std::time_t> savedSignTime(const UserDataStruct& saved) {
    std::tm parts{};
    if (::strptime(saved.LastSignDate.c_str(), "%Y.%m.%d %H:%M:%S", &parts) == nullptr) return std::nullopt;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

}  // namespace

// The window is brought forward before the prompt shows, never after: the page offers a typed
// password only to a task that waits at that moment, so none may still be busy with the window
// once the prompt is out (a slow window search had the typed password offered to nobody).
TEST_F(SigningCommandsTest, TheWindowComesForwardBeforeThePromptShows) {
    std::atomic<int> activations = 0;
    std::atomic<bool> promptWasOut = false;
    table_.Add("get_batch_signatures", std::make_unique<morvik::service::BatchSignHandler>([&]() -> morvik::VoidResult {
        ++activations;
        // A prompt sent before this call would be taken by the fixture at once.
        if (WaitForStatus(ENTER_KEY, 1, 300ms)) promptWasOut = true;
        return {};
    }));
    auto batch = StartBatch(batchRequest(threeDocs()));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    ASSERT_TRUE(Offer("right-pass"));
    EXPECT_EQ(Finish(batch).at("status"), "ok");
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(promptWasOut) << "the prompt was shown while the window was still being brought forward";
}

// A single signing saves the date (local time, now) before FINISH_SIGN, which the page shows with
// it; a run that reports success without a signature is an error and moves nothing.
TEST_F(SigningCommandsTest, SingleSigningSavesTheLocalDateBeforeItsFinishStatus) {
    struct RereadZoneOnExit {
        ~RereadZoneOnExit() { ::tzset(); }
    } reread;  // declared first: runs after the variable is restored
    const morvik::testing::ScopedEnv tz{"TZ", std::string("XYZ-5")};  // five hours east of UTC
    ::tzset();
    RecordSignDates();
    const std::string request = R"({"cmd":"get_signature","agent_cert_id":"1","is_pass_used":true,"password":"pw",)"
                                R"("document_bytes":")" + EncodeBase64("one document") + R"("})";
    const json::value answer = Run(request);
    EXPECT_EQ(answer.at("status"), "ok");
    ASSERT_TRUE(WaitForStatus(morvik::core::FINISH_SIGN));
    const UserDataStruct saved = lib_.Config->LoadConfig().value_or(UserDataStruct{});
    const auto when = savedSignTime(saved);
    ASSERT_TRUE(when.has_value()) << saved.LastSignDate;
    EXPECT_LT(std::abs(std::difftime(std::time(nullptr), *when)), 60.0) << saved.LastSignDate << " is not local now";
    const auto names = StatusNames();
    const auto finish = std::find(names.begin(), names.end(), String(morvik::core::FINISH_SIGN)) - names.begin();
    EXPECT_EQ(SignDatesAtStatus().at(static_cast<std::size_t>(finish)), saved.LastSignDate)
        << "FINISH_SIGN went out before the date was saved";
}

TEST_F(SigningCommandsTest, SuccessWithoutASignatureIsAnErrorWithTheUtilityLog) {
    provider_->signWritesNothingFor = {"pw"};
    const std::string single = R"({"cmd":"get_signature","agent_cert_id":"1","is_pass_used":true,"password":"pw",)"
                               R"("document_bytes":")" + EncodeBase64("one document") + R"("})";
    EXPECT_EQ(json::serialize(Run(single)),
              R"({"cmd":"signature","status":"error","reason":"50000: AGENT_INTERNAL_ERROR",)"
              R"("raw_command_line":"utility log: done","error_code":50000})");
    const json::value batch = Run(batchRequest({EncodeBase64("doc")}, R"("password":"pw","is_pass_used":true)"));
    EXPECT_EQ(json::serialize(batch.at("signatures")),
              R"([{"id":1,"signature":"","status":"error",)"
              R"("error":"the signing utility reported success but wrote no signature",)"
              R"("error_code":50000,"raw_command_line":"utility log: done"}])");
    EXPECT_TRUE(lib_.Config->LoadConfig().value_or(UserDataStruct{}).LastSignDate.empty());
    ExpectNothingLeft();
}

// The date moves only when something was signed: a batch whose every document failed leaves it.
TEST_F(SigningCommandsTest, BatchOfFailuresLeavesTheDate) {
    provider_->signFailsFor = {"pw"};
    const json::value answer = Run(batchRequest(threeDocs(), R"("password":"pw","is_pass_used":true)"));
    EXPECT_EQ(answer.at("status"), "ok");
    EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);
    ASSERT_TRUE(WaitForStatus(AWAITING_SERVER_RESPONSE));
    EXPECT_TRUE(lib_.Config->LoadConfig().value_or(UserDataStruct{}).LastSignDate.empty());
}

TEST_F(SigningCommandsTest, VerificationGivesOneItemPerSignatureInOrder) {
    const std::string request = R"({"cmd":"signature_verify","document_bytes":")" + EncodeBase64("the document") +
                                R"(","signatures":[")" + EncodeBase64("sig one") + R"(",")" + EncodeBase64("sig two") +
                                R"("]})";
    EXPECT_EQ(json::serialize(Run(request)),
              R"({"cmd":"signature_verify_info","result":[{"value_type":"raw_command_line","value":"verified: sig one"},)"
              R"({"value_type":"raw_command_line","value":"verified: sig two"}]})");
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, VerificationSkipsASignatureThatIsNotBase64) {
    const std::string request = R"({"cmd":"signature_verify","document_bytes":")" + EncodeBase64("the document") +
                                R"(","signatures":[")" + EncodeBase64("sig one") + R"(","not base64!"]})";
    EXPECT_EQ(json::serialize(Run(request)),
              R"({"cmd":"signature_verify_info","result":[{"value_type":"raw_command_line","value":"verified: sig one"}]})");
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, VerificationWithoutSignaturesIsAnEmptyList) {
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"signature_verify","document_bytes":"ZG9j"})")),
              R"({"cmd":"signature_verify_info","result":[]})");
}

TEST_F(SigningCommandsTest, VerificationFailsForABadDocumentOrAfterLogout) {
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"signature_verify","document_bytes":"%%%","signatures":["ZG9j"]})")),
              R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})");
    EXPECT_TRUE(provider_->VerifiedSignatures().empty());

    stopProcessing_ = true;
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"signature_verify","document_bytes":"ZG9j","signatures":["ZG9j","ZG9j"]})")),
              R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})");
    EXPECT_EQ(provider_->VerifiedSignatures().size(), 1U) << "stops after the signature that was running";
    EXPECT_NE(LogText().find("command stop processing"), std::string::npos);
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, SuppliedPasswordSignsEveryDocumentWithoutAPrompt) {
    const json::value answer = Run(batchRequest(threeDocs(), R"("password":"s3cret-pass","is_pass_used":true)"));
    ASSERT_TRUE(answer.is_object()) << json::serialize(answer);
    EXPECT_EQ(answer.at("cmd"), "batch_signatures");
    EXPECT_EQ(answer.at("status"), "ok");
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].at("id"), static_cast<int>(i + 1));
        EXPECT_EQ(results[i].at("status"), "ok");
        EXPECT_EQ(results[i].at("signature").as_string(), morvik::crypto::FakeSignatureBase64());
    }
    // The last status is handed over before the answer, but recorded by the drain a moment later.
    ASSERT_TRUE(WaitForStatus(AWAITING_SERVER_RESPONSE));
    EXPECT_EQ(NumberFields(ENTER_KEY).size(), 0U);
    EXPECT_EQ(NumberFields(COUNT_OF_SIGN_DOCS), (std::vector<std::string>{"Подписание 1/3", "Подписание 2/3", "Подписание 3/3"}));
    EXPECT_EQ(StatusNames().back(), String(AWAITING_SERVER_RESPONSE));
    for (const auto& sign : provider_->Signs()) EXPECT_EQ(sign.password, "s3cret-pass");
    EXPECT_FALSE(lib_.Config->LoadConfig().value_or(UserDataStruct{}).LastSignDate.empty());

    const std::string log = LogText();
    EXPECT_EQ(log.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(log.find(EncodeBase64("first document")), std::string::npos);
    EXPECT_EQ(lastLogText_.find(morvik::crypto::FakeSignatureBase64()), std::string::npos);
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, PromptRetriesUntilThePasswordIsRight) {
    provider_->wrongPasswords = {"wrong"};
    provider_->carrierMissingFor = {"no-carrier"};
    auto batch = StartBatch(batchRequest(threeDocs()));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    EXPECT_EQ(NumberFields(ENTER_KEY), std::vector<std::string>{"contracts.zip"});

    ASSERT_TRUE(Offer(""));
    ASSERT_TRUE(WaitForStatus(UN_CORRECT_PASS, 1));
    ASSERT_TRUE(Offer("wrong"));
    ASSERT_TRUE(WaitForStatus(UN_CORRECT_PASS, 2));
    ASSERT_TRUE(Offer("no-carrier"));
    ASSERT_TRUE(WaitForStatus(PRIVATE_KEY_CARRIER_MISSING, 1));
    ASSERT_TRUE(Offer("right-pass"));
    const json::value answer = Finish(batch);
    EXPECT_EQ(answer.at("status"), "ok");
    EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);

    // One key check per typed password (none for the empty one), on the first document with the
    // certificate's key: a carrier that counts wrong attempts is tried once per typo.
    std::vector<std::string> checked;
    for (const auto& c : provider_->KeyChecks()) checked.push_back(c.password);
    EXPECT_EQ(checked, (std::vector<std::string>{"wrong", "no-carrier", "right-pass"}));
    EXPECT_EQ(provider_->KeyChecks().front().keyId, "12345");
    for (const auto& sign : provider_->Signs()) EXPECT_EQ(sign.password, "right-pass");
    EXPECT_EQ(LogText().find("right-pass"), std::string::npos);
    ExpectNothingLeft();
}

// A key check that came to no answer (the utility could not run, or ran out of time) ends the
// batch: it is neither a wrong password to ask again for nor a right one to sign with.
TEST_F(SigningCommandsTest, KeyCheckWithoutAnAnswerEndsTheBatchUnsigned) {
    provider_->checkAnswer = morvik::crypto::KeyCheck{
        morvik::crypto::KeyCheckAnswer::NotChecked,
        morvik::crypto::ProviderError(morvik::Error("the key check took longer than 600 s"))};
    auto batch = StartBatch(batchRequest(threeDocs()));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    ASSERT_TRUE(Offer("right-pass"));
    EXPECT_EQ(json::serialize(Finish(batch)),
              R"({"cmd":"batch_signatures","status":"error","reason":"50000: AGENT_INTERNAL_ERROR"})");
    ASSERT_TRUE(WaitForStatus(BATCH_SIGN_NOT_FINISHED));
    EXPECT_EQ(provider_->KeyChecks().size(), 1U);
    EXPECT_TRUE(provider_->Signs().empty());
    EXPECT_TRUE(NumberFields(UN_CORRECT_PASS).empty());
    EXPECT_TRUE(lib_.Config->LoadConfig().value_or(UserDataStruct{}).LastSignDate.empty());
    ExpectNothingLeft();
}

// The page's cancel is latched for the batch: taken at the prompt and confirmed to the page, and
// not kept for a later batch when none runs.
TEST_F(SigningCommandsTest, CancelAtThePromptAnswersCancelledWithoutResults) {
    EXPECT_FALSE(CancelBatch()) << "no batch runs";
    auto batch = StartBatch(batchRequest(threeDocs()));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    EXPECT_TRUE(CancelBatch());
    EXPECT_EQ(json::serialize(Finish(batch)),
              R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
    ASSERT_TRUE(WaitForStatus(CANCEL_BATCH_SIGN));
    EXPECT_TRUE(provider_->Signs().empty());
    EXPECT_FALSE(CancelBatch()) << "the batch has ended";
    ExpectNothingLeft();
}

// A password is a password, whatever it reads: the cancel does not travel as a text.
TEST_F(SigningCommandsTest, APasswordThatReadsCancelSigns) {
    auto batch = StartBatch(batchRequest(threeDocs()));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    ASSERT_TRUE(Offer("cancel"));
    const json::value answer = Finish(batch);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok");
    EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);
    ASSERT_EQ(provider_->Signs().size(), 3U);
    for (const auto& sign : provider_->Signs()) EXPECT_EQ(sign.password, "cancel");
    ExpectNothingLeft();
}

// A key check held until it is stopped: the user's cancel, or the end of the connection, ends it
// and the batch at once; nothing is signed. Only the user's cancel is confirmed to the page.
TEST_F(SigningCommandsTest, StopDuringTheKeyCheckEndsTheBatchUnsigned) {
    const struct {
        const char* name;
        bool userCancels;  // otherwise the connection ends
    } cases[] = {{"the user cancels", true}, {"the connection ends", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cancel_ = std::stop_source();
        std::promise<void> checking;
        provider_->onCheck = [&checking](const std::stop_token& stop) {
            checking.set_value();
            std::mutex mu;
            std::condition_variable_any stopped;
            std::unique_lock lock(mu);
            // Bounded: a stop that never reaches the check fails the test instead of hanging it.
            stopped.wait_for(lock, stop, 10s, [] { return false; });
        };
        const std::size_t cancelsBefore = NumberFields(CANCEL_BATCH_SIGN).size();
        const std::size_t promptsBefore = NumberFields(ENTER_KEY).size();
        auto batch = StartBatch(batchRequest(threeDocs()));
        ASSERT_TRUE(WaitForStatus(ENTER_KEY, promptsBefore + 1));
        ASSERT_TRUE(Offer("right-pass"));
        ASSERT_EQ(checking.get_future().wait_for(10s), std::future_status::ready);
        const auto stopped = std::chrono::steady_clock::now();
        if (c.userCancels) {
            EXPECT_TRUE(CancelBatch());
        } else {
            cancel_.request_stop();
        }
        EXPECT_EQ(json::serialize(Finish(batch)),
                  R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
        EXPECT_TRUE(provider_->Signs().empty());
        if (c.userCancels) {
            EXPECT_TRUE(WaitForStatus(CANCEL_BATCH_SIGN, cancelsBefore + 1));
        } else {
            EXPECT_EQ(NumberFields(CANCEL_BATCH_SIGN).size(), cancelsBefore);
        }
        provider_->onCheck = nullptr;
        ExpectNothingLeft();
    }
}

TEST_F(SigningCommandsTest, CancelAfterTheFirstOfThreeStopsBeforeTheSecond) {
    provider_->onSign = [this](int number) {
        if (number != 1) return;
        // Latched while the first document is signed, seen before the second.
        EXPECT_TRUE(CancelBatch());
    };
    auto batch = StartBatch(batchRequest(threeDocs(), R"("password":"pw","is_pass_used":true)"));
    EXPECT_EQ(json::serialize(Finish(batch)),
              R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
    ASSERT_TRUE(WaitForStatus(CANCEL_BATCH_SIGN));
    EXPECT_EQ(provider_->Signs().size(), 1U);
    EXPECT_EQ(NumberFields(COUNT_OF_SIGN_DOCS), std::vector<std::string>{"Подписание 1/3"});
    EXPECT_EQ(StatusNames().back(), String(CANCEL_BATCH_SIGN));
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, OneFailingDocumentDoesNotStopTheBatch) {
    auto docs = threeDocs();
    docs[1] = "this is not base64";
    const json::value answer = Run(batchRequest(docs, R"("password":"pw","is_pass_used":true)"));
    EXPECT_EQ(answer.at("status"), "ok");
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].at("status"), "ok");
    EXPECT_EQ(results[1].at("status"), "error");
    EXPECT_EQ(results[1].at("error_code"), 50000);
    EXPECT_EQ(results[1].at("signature"), "");
    EXPECT_FALSE(results[1].as_object().contains("raw_command_line"));
    EXPECT_EQ(results[2].at("status"), "ok");
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, UtilityFailureOfADocumentCarriesItsCodeAndLog) {
    provider_->signFailsFor = {"pw"};
    const json::value answer = Run(batchRequest({EncodeBase64("doc")}, R"("password":"pw","is_pass_used":true)"));
    EXPECT_EQ(json::serialize(answer.at("signatures")),
              R"([{"id":1,"signature":"","status":"error","error":"60008: Введён неверный пароль защиты личного ключа.",)"
              R"("error_code":60008,"raw_command_line":"utility log: wrong password"}])");
}

TEST_F(SigningCommandsTest, EmptyBatchAnswersOkWithoutAPrompt) {
    EXPECT_EQ(json::serialize(Run(batchRequest({}))), R"({"cmd":"batch_signatures","status":"ok"})");
    // Nothing to check a password against: no prompt, straight to waiting for the service.
    ASSERT_TRUE(WaitForStatus(AWAITING_SERVER_RESPONSE));
    EXPECT_EQ(StatusNames(), std::vector<std::string>{String(AWAITING_SERVER_RESPONSE)});
    EXPECT_TRUE(provider_->KeyChecks().empty());
    EXPECT_TRUE(lib_.Config->LoadConfig().value_or(UserDataStruct{}).LastSignDate.empty());
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, NextBatchGetsThePasswordTypedForIt) {
    // A watcher left over from the first batch would take the second batch's password.
    Run(batchRequest(threeDocs(), R"("password":"pw","is_pass_used":true)"));
    auto second = StartBatch(batchRequest({EncodeBase64("next")}));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    ASSERT_TRUE(Offer("second-pass"));
    EXPECT_EQ(Finish(second).at("status"), "ok");
    EXPECT_EQ(provider_->Signs().back().password, "second-pass");
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, ConnectionEndingAtThePromptReleasesIt) {
    auto batch = StartBatch(batchRequest(threeDocs()));
    ASSERT_TRUE(WaitForStatus(ENTER_KEY));
    cancel_.request_stop();
    EXPECT_EQ(Finish(batch).at("status"), "error");
    EXPECT_TRUE(provider_->Signs().empty());
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, ConnectionEndingBetweenDocumentsStopsTheBatch) {
    provider_->onSign = [this](int number) {
        if (number == 1) cancel_.request_stop();
    };
    EXPECT_EQ(Run(batchRequest(threeDocs(), R"("password":"pw","is_pass_used":true)")).at("status"), "error");
    EXPECT_EQ(provider_->Signs().size(), 1U);
    ExpectNothingLeft();
}

// The user's cancel is looked at before every document and once more after the last: one that
// comes while a document is signed ends the batch with the cancelled answer, and no later document
// is begun, whether it came during the last document or one before it.
TEST_F(SigningCommandsTest, ACancelDuringAnyDocumentEndsTheBatchCancelled) {
    for (const int during : {2, 3}) {
        SCOPED_TRACE(fmt::format("cancelled during document {} of 3", during));
        const int before = static_cast<int>(provider_->Signs().size());
        provider_->onSign = [this, before, during](int number) {
            if (number == before + during) {
                EXPECT_TRUE(CancelBatch());
            }
        };
        EXPECT_EQ(json::serialize(Run(batchRequest(threeDocs(), R"("password":"pw","is_pass_used":true)"))),
                  R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
        EXPECT_EQ(static_cast<int>(provider_->Signs().size()) - before, during) << "a document begun after the cancel";
    }
    provider_->onSign = nullptr;
    ExpectNothingLeft();
}

// Every document costs three created, synced and removed files: under a sanitizer, where the point
// is memory and races rather than the count, a tenth of the batch is enough.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kLargeBatch = 1000;
#else
constexpr std::size_t kLargeBatch = 10000;
#endif

TEST_F(SigningCommandsTest, TenThousandTinyDocuments) {
    std::vector<std::string> docs(kLargeBatch, EncodeBase64("x"));
    const json::value answer = Run(batchRequest(docs, R"("password":"pw","is_pass_used":true)"));
    EXPECT_EQ(answer.at("status"), "ok");
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), kLargeBatch);
    ASSERT_TRUE(WaitForStatus(AWAITING_SERVER_RESPONSE));
    EXPECT_EQ(results.back().at("id"), static_cast<int>(kLargeBatch));
    EXPECT_EQ(NumberFields(COUNT_OF_SIGN_DOCS).size(), kLargeBatch);
    EXPECT_EQ(NumberFields(COUNT_OF_SIGN_DOCS).back(), fmt::format("Подписание {}/{}", kLargeBatch, kLargeBatch));
    ExpectNothingLeft();
}

TEST_F(SigningCommandsTest, FollowUpShowsWhetherTheServiceAcceptedTheBatch) {
    Run(R"({"cmd":"batch_signatures_results","status":"ok"})");
    Run(R"({"cmd":"batch_signatures_results","status":"error","error":"bad"})");
    Run(R"({"cmd":"batch_signatures_results"})");
    ASSERT_TRUE(WaitForStatus(BATCH_SIGN_NOT_FINISHED, 2));
    std::vector<std::string> names = StatusNames();
    EXPECT_EQ(names, (std::vector<std::string>{String(FINISH_BATCH_SIGN), String(BATCH_SIGN_NOT_FINISHED),
                                               String(BATCH_SIGN_NOT_FINISHED)}));
}

class KeylessCommandsTest : public morvik::testing::CommandFixture {
protected:
    KeylessCommandsTest() : CommandFixture("keyless") {}
};

TEST_F(KeylessCommandsTest, BatchNeverAsksForThePassword) {
    Run(R"({"cmd":"get_certs"})");
    const json::value answer = Run(batchRequest(threeDocs()));
    EXPECT_EQ(answer.at("status"), "ok");
    ASSERT_TRUE(WaitForStatus(AWAITING_SERVER_RESPONSE));
    const std::vector<std::string> names = StatusNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), String(ENTER_KEY)), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), String(COUNT_OF_SIGN_DOCS)), 3);
    for (const auto& sign : provider_->Signs()) EXPECT_FALSE(sign.password.empty());
}

// The stored document is the decoded text with every carriage return and line feed skipped,
// wherever the breaks fall: in short lines, in runs, at both ends, and across the boundary of the
// steps in which a large document is decoded.
TEST_F(SigningCommandsTest, StoredDocumentSkipsLineBreaksWherever) {
    std::string bytes(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    const std::string plain = EncodeBase64(bytes);
    const auto broken = [&](std::size_t every, const std::string& breaks) {
        std::string out;
        for (std::size_t i = 0; i < plain.size(); i += every) out += plain.substr(i, every) + breaks;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const std::size_t step = 1024 * 1024;  // the decoding step of createDownloadFile
    const std::vector<Case> cases = {
        {"none", plain},
        {"mime lines", broken(76, "\r\n")},
        {"line feeds only", broken(64, "\n")},
        {"carriage returns only", broken(1000, "\r")},
        {"runs and ends", "\r\n\n" + broken(step - 1, "\n\r\r\n") + "\n"},
        {"at the step boundary", plain.substr(0, step) + "\r\n" + plain.substr(step, step + 1) + "\n" +
                                     plain.substr(2 * step + 1)},
    };
    for (const auto& c : cases) {
        auto stored = morvik::service::createDownloadFile(*lib_.Paths, c.text);
        ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
        auto back = morvik::service::convertFileToBase64((*stored)->Path());
        ASSERT_TRUE(back) << c.name;
        EXPECT_TRUE(*back == plain) << c.name << ": the stored bytes differ (" << back->size() << " vs "
                                    << plain.size() << " characters)";
    }
    EXPECT_TRUE(TempFiles().empty());
}
