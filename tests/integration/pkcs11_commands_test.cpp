// SPDX-License-Identifier: Apache-2.0
// The agent started in mode "pkcs11" against the dev service: it lists the certificates of SoftHSM2
// tokens (through the test reader module) and signs a batch with the PIN typed at the prompt. The
// test plays the bridge and answers ENTER_KEY over the password channel.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "../crypto/pkcs11/softhsm_tokens.hpp"
#include "agent_harness.hpp"
#include "dev_service.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/core/status.hpp"

namespace morvik::service {
namespace {

using morvik::testing::AgentHarness;
using morvik::testing::DevService;
using morvik::testing::ScopedEnv;
namespace json = boost::json;
using namespace std::chrono_literals;
using core::DecodeBase64;
using core::EncodeBase64;

constexpr const char* kDefaults =
    R"({"user_status":"ok","min_agent_version":7,"download_agent_url":"https://dl.example/agent",)"
    R"("provider_status":0,"version":{"min_agent_version":1.0,"actual_agent_version":1.0,)"
    R"("download_agent_url":"https://dl.example/agent"}})";

class Pkcs11CommandsTest : public morvik::testing::SoftHsmTokens {
protected:
    static void SetUpTestSuite() {
        SoftHsmTokens::SetUpTestSuite();
        service_ = DevService::Start({}).release();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        SoftHsmTokens::TearDownTestSuite();
    }

    void SetUp() override {
        SoftHsmTokens::SetUp();
        ASSERT_NE(service_, nullptr);
        service_->Configure(kDefaults);
        ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        ASSERT_TRUE(service_->WaitAgents(0));
        ASSERT_EQ(service_->Post("/control/reset", "{}").status, 200);

        AgentHarness::Options options;
        options.host = service_->Host();
        options.mode = "pkcs11";
        agent_ = std::make_unique<AgentHarness>(options);
        auto token = service_->Post("/control/issue-token", R"({"username":"anna"})").Json();
        ASSERT_TRUE(agent_->ConnectAndListen(std::string(token.at("token").as_string())));

        const json::value certs = send(R"({"cmd":"get_certs","update":true})");
        ASSERT_TRUE(certs.is_object());
        for (const auto& cert : certs.at("data").as_array()) {
            if (cert.at("cert_name") == morvik::testing::kRsaSigner) {
                certId_ = std::string(cert.at("agent_cert_id").as_string());
            }
        }
        ASSERT_FALSE(certId_.empty()) << json::serialize(certs);
    }

    static json::value send(const std::string& command) {
        return service_->AnswerAt(service_->SendCommand(command), 30s);
    }

    std::string batchCommand(const std::vector<std::string>& docs, const std::string& extra = "") const {
        json::array list;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            list.push_back(json::object{{"id", static_cast<int>(i + 1)}, {"doc", docs[i]}});
        }
        return R"({"cmd":"get_batch_signatures","archive_name":"march.zip","agent_cert_id":")" + certId_ +
               R"(","documents_bytes":)" + json::serialize(list) + extra + "}";
    }

    void expectNothingLeft() {
        ASSERT_TRUE(agent_->WaitCommandsSettled(20s));
        EXPECT_EQ(agent_->TempFiles(), std::vector<std::string>{});
        EXPECT_EQ(OpenSessions(), 0);
    }

    static inline DevService* service_ = nullptr;
    ScopedEnv module_{crypto::pkcs11::kModuleVariable, std::string(MORVIK_TEST_READER)};
    ScopedEnv caBundle_{crypto::pkcs11::kCaBundleVariable, File("ca.pem")};
    std::unique_ptr<AgentHarness> agent_;
    std::string certId_;
};

TEST_F(Pkcs11CommandsTest, ABatchIsSignedWithThePinTypedAtThePromptAndVerifies) {
    const std::vector<std::string> documents{"договор поставки\n", "second"};
    const std::size_t index = service_->SendCommand(batchCommand({EncodeBase64(documents[0]), EncodeBase64(documents[1])}));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(agent_->Offer("0000", 10s));
    ASSERT_TRUE(agent_->WaitForStatus(core::UN_CORRECT_PASS, 20s));
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));

    const json::value answer = service_->AnswerAt(index, 30s);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok") << json::serialize(answer);
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 2U);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].at("status"), "ok") << json::serialize(results[i]);
        auto signature = DecodeBase64(std::string(results[i].at("signature").as_string()));
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(OpensslVerify(documents[i], *signature), 0);
    }
    EXPECT_EQ(agent_->LogText().find(std::string("\"") + morvik::testing::kTokenPin), std::string::npos);

    const json::value verified =
        send(R"({"cmd":"signature_verify","document_bytes":")" + EncodeBase64(documents[0]) +
             R"(","signatures":[")" + std::string(results[0].at("signature").as_string()) + R"("]})");
    ASSERT_TRUE(verified.is_object());
    ASSERT_EQ(verified.at("result").as_array().size(), 1U) << json::serialize(verified);
    EXPECT_NE(std::string(verified.at("result").as_array()[0].at("value").as_string()).find("подпись верна"),
              std::string::npos)
        << json::serialize(verified);
    expectNothingLeft();
}

// "check_privkey" asks the token without a login: a card that locks after three wrong PINs is
// checked any number of times and still signs with the PIN typed afterwards.
TEST_F(Pkcs11CommandsTest, TheCarrierCheckSpendsNoPinAttempt) {
    Flag("lock-after", "3");
    const std::string check = R"({"cmd":"check_privkey","agent_cert_id":")" + certId_ + R"("})";
    const int before = UserLogins();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(json::serialize(send(check)), R"({"cmd":"privkey_checked","status":"ok"})");
    }
    Flag("removed");
    const json::value missing = send(check);
    ASSERT_TRUE(missing.is_object());
    EXPECT_EQ(missing.at("status"), "error") << json::serialize(missing);
    EXPECT_NE(std::string(missing.at("reason").as_string()).find("60029"), std::string::npos)
        << json::serialize(missing);
    Unflag("removed");
    EXPECT_EQ(UserLogins(), before);

    const std::size_t index = service_->SendCommand(batchCommand({EncodeBase64("after the checks")}));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));
    const json::value answer = service_->AnswerAt(index, 30s);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("signatures").as_array().at(0).at("status"), "ok") << json::serialize(answer);
    expectNothingLeft();
}

// A batch of ten with a wrong PIN from the service, on a card that locks after three: one login is
// tried, every document answers the wrong PIN, the card stays usable, and the same PIN sent again
// later is not tried again.
TEST_F(Pkcs11CommandsTest, AWrongPinFromTheServiceIsTriedOnceForAWholeBatch) {
    Flag("lock-after", "3");
    const auto batchOf = [&](int count, const std::string& pin) {
        std::vector<std::string> docs;
        for (int i = 0; i < count; ++i) docs.push_back(EncodeBase64("документ " + std::to_string(i)));
        const json::value answer =
            service_->AnswerAt(service_->SendCommand(batchCommand(docs, R"(,"password":")" + pin +
                                                                           R"(","is_pass_used":true)")),
                               60s);
        EXPECT_TRUE(answer.is_object());
        return answer;
    };
    const int before = UserLogins();
    const json::value wrong = batchOf(10, "0000");
    ASSERT_TRUE(wrong.is_object());
    const auto& results = wrong.at("signatures").as_array();
    ASSERT_EQ(results.size(), 10U) << json::serialize(wrong);
    for (const auto& result : results) {
        EXPECT_EQ(result.at("status"), "error");
        EXPECT_EQ(result.at("error_code"), 60008) << json::serialize(result);
    }
    EXPECT_EQ(UserLogins(), before + 1);

    const json::value right = batchOf(2, morvik::testing::kTokenPin);
    ASSERT_TRUE(right.is_object());
    for (const auto& result : right.at("signatures").as_array()) EXPECT_EQ(result.at("status"), "ok");
    const json::value again = batchOf(3, "0000");
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again.at("signatures").as_array().at(0).at("error_code"), 60008);
    // The refused login, then one for the batch of two signed documents; none for the third batch.
    EXPECT_EQ(UserLogins(), before + 1 + 1);
    EXPECT_FALSE(std::filesystem::exists(File("reader/locked")));
    expectNothingLeft();
}

// A single document without a PIN from the service: the token has no window of its own, so the
// batch's prompt asks (a wrong PIN asks again), and the user's cancel there ends the signing as
// cancelled, without a login.
TEST_F(Pkcs11CommandsTest, ASingleDocumentWithoutAPinFromTheServiceIsAskedAtThePrompt) {
    const std::string document = "одиночный документ";
    const std::string command = R"({"cmd":"get_signature","agent_cert_id":")" + certId_ +
                                R"(","document_bytes":")" + EncodeBase64(document) + R"("})";
    const std::size_t index = service_->SendCommand(command);
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(agent_->Offer("0000", 10s));
    ASSERT_TRUE(agent_->WaitForStatus(core::UN_CORRECT_PASS, 20s));
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));
    const json::value answer = service_->AnswerAt(index, 30s);
    ASSERT_TRUE(answer.is_object());
    ASSERT_EQ(answer.at("status"), "ok") << json::serialize(answer);
    auto signature = DecodeBase64(std::string(answer.at("signature").as_string()));
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(OpensslVerify(document, *signature), 0);

    const int before = UserLogins();
    const std::size_t cancelled = service_->SendCommand(command);
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s, 2));
    EXPECT_TRUE(agent_->Lib().Channels.CancelBatch->Cancel());
    const json::value stopped = service_->AnswerAt(cancelled, 30s);
    ASSERT_TRUE(stopped.is_object());
    EXPECT_EQ(stopped.at("status"), "error") << json::serialize(stopped);
    EXPECT_EQ(stopped.at("error_code"), 60024) << json::serialize(stopped);
    EXPECT_FALSE(stopped.as_object().contains("signature") && !stopped.at("signature").as_string().empty());
    EXPECT_EQ(UserLogins(), before);
    expectNothingLeft();
}

// A locked PIN ends a batch at once with its own answer, whether the PIN was typed at the prompt or
// sent by the service, and no PIN is sent to the token.
TEST_F(Pkcs11CommandsTest, ALockedPinEndsTheBatchAtOnce) {
    Flag("locked");
    const int before = UserLogins();
    std::vector<std::string> docs;
    for (int i = 0; i < 5; ++i) docs.push_back(EncodeBase64("документ " + std::to_string(i)));

    const std::size_t prompted = service_->SendCommand(batchCommand(docs));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));
    const json::value first = service_->AnswerAt(prompted, 30s);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first.at("status"), "error") << json::serialize(first);
    EXPECT_NE(json::serialize(first).find("60036"), std::string::npos) << json::serialize(first);
    ASSERT_TRUE(agent_->WaitForStatus(core::BATCH_SIGN_NOT_FINISHED, 10s));

    const json::value sent = service_->AnswerAt(
        service_->SendCommand(batchCommand(docs, R"(,"password":"4321","is_pass_used":true)")), 30s);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent.at("status"), "error") << json::serialize(sent);
    EXPECT_NE(json::serialize(sent).find("60036"), std::string::npos) << json::serialize(sent);
    EXPECT_FALSE(sent.as_object().contains("signatures")) << json::serialize(sent);
    EXPECT_EQ(UserLogins(), before);
    expectNothingLeft();
}

// A batch costs one PIN entry: the key check's login serves every document, and the token is
// logged out (every session closed) when the batch ends.
TEST_F(Pkcs11CommandsTest, ABatchLogsInOnce) {
    const int before = UserLogins();
    std::vector<std::string> docs;
    for (int i = 0; i < 4; ++i) docs.push_back(EncodeBase64("акт " + std::to_string(i)));
    const std::size_t index = service_->SendCommand(batchCommand(docs));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));
    const json::value answer = service_->AnswerAt(index, 30s);
    ASSERT_TRUE(answer.is_object());
    ASSERT_EQ(answer.at("status"), "ok") << json::serialize(answer);
    for (const auto& result : answer.at("signatures").as_array()) EXPECT_EQ(result.at("status"), "ok");
    EXPECT_EQ(UserLogins(), before + 1);
    expectNothingLeft();
}

TEST_F(Pkcs11CommandsTest, ATokenPulledOutIsTheMissingCarrierAtThePrompt) {
    Flag("removed");
    const std::size_t index = service_->SendCommand(batchCommand({EncodeBase64("one")}));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));
    ASSERT_TRUE(agent_->WaitForStatus(core::PRIVATE_KEY_CARRIER_MISSING, 20s));
    Unflag("removed");
    ASSERT_TRUE(agent_->Offer(morvik::testing::kTokenPin, 10s));
    const json::value answer = service_->AnswerAt(index, 30s);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok") << json::serialize(answer);
    EXPECT_EQ(answer.at("signatures").as_array().at(0).at("status"), "ok");
    expectNothingLeft();
}

// A reader with a PIN pad: the prompt says the PIN goes on the reader, the page's go-ahead carries no
// password, and the signatures are made with the PIN typed there, also when the service sent a
// password (which cannot stand in for it).
TEST_F(Pkcs11CommandsTest, WithAPinPadThePromptSendsTheUserToTheReader) {
    Flag("pinpad", morvik::testing::kTokenPin);
    ASSERT_TRUE(send(R"({"cmd":"get_certs","update":true})").is_object());
    const struct {
        const char* name;
        const char* extra;
    } cases[] = {{"the page is asked", ""}, {"the service sent a password", R"(,"password":"9999","is_pass_used":true)"}};
    std::size_t prompts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = std::string("акт ") + c.name;
        const std::size_t index = service_->SendCommand(batchCommand({EncodeBase64(document)}, c.extra));
        ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_PIN_ON_READER, 10s, ++prompts));
        ASSERT_TRUE(agent_->Offer("", 10s));
        const json::value answer = service_->AnswerAt(index, 30s);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.at("status"), "ok") << json::serialize(answer);
        const auto& result = answer.at("signatures").as_array().at(0);
        ASSERT_EQ(result.at("status"), "ok") << json::serialize(result);
        auto signature = DecodeBase64(std::string(result.at("signature").as_string()));
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(OpensslVerify(document, *signature), 0);
    }
    const auto codes = agent_->StatusCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), core::ENTER_KEY), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), core::UN_CORRECT_PASS), 0);
    expectNothingLeft();
}

}  // namespace
}  // namespace morvik::service
