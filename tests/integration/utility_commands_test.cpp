// SPDX-License-Identifier: Apache-2.0
// Batch signing, verification and the key check against the dev service with the agent started in
// mode "avcmut4": the stand-in utility (AvCmUt4.exe) signs with the demo PKI's password-protected
// key. The test plays the bridge and answers ENTER_KEY over the password channel.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "../crypto/utility_fixture.hpp"
#include "agent_harness.hpp"
#include "dev_service.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/core/status.hpp"
#include "morvik/platform/process.hpp"

namespace morvik::service {
namespace {

using morvik::testing::AgentHarness;
using morvik::testing::DemoPki;
using morvik::testing::DevService;
using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;
namespace json = boost::json;
using namespace std::chrono_literals;
using core::EncodeBase64;

// The utility processes that are children of this test program (the agent runs inside it).
std::vector<pid_t> runningUtilities() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) continue;
        // "pid (comm) state ppid ..."; the name may hold blanks, so it is cut at the last ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        const pid_t ppid = std::atoi(line.c_str() + close + 4);
        if (comm == "AvCmUt4.exe" && ppid == ::getpid()) found.push_back(std::atoi(line.c_str()));
    }
    return found;
}

// `openssl cms -verify` of a detached DER signature against the demo CA.
int opensslVerify(const std::string& document, const std::string& signature) {
    platform::ProcessSpec spec;
    spec.program = "openssl";
    spec.args = {"cms",      "-verify", "-binary", "-inform",  "DER",  "-in", signature, "-content", document,
                 "-CAfile", DemoPki::Get().caFile, "-out", "/dev/null"};
    auto outcome = platform::RunProcess(spec);
    return outcome ? outcome->exitCode : -1;
}

constexpr const char* kDefaults =
    R"({"user_status":"ok","min_agent_version":7,"download_agent_url":"https://dl.example/agent",)"
    R"("provider_status":0,"version":{"min_agent_version":1.0,"actual_agent_version":1.0,)"
    R"("download_agent_url":"https://dl.example/agent"}})";
const std::string kVersion = "4.2.1";

class UtilityCommandsTest : public morvik::testing::DevServiceSuite {
protected:

    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        service_->Configure(kDefaults);
        ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        ASSERT_TRUE(waitAgents(0));
        ASSERT_EQ(service_->Post("/control/reset", "{}").status, 200);

        const DemoPki& pki = DemoPki::Get();
        store_.Set(pki.storeDir);
        carrier_.Set(pki.carrierDir);
        dir_.write("machine.reg", morvik::testing::UninstallKey(
                                      false, std::filesystem::path(AVCMUT4_SIM_PATH).parent_path().string(), &kVersion));
        registry_.Set(dir_.file("machine.reg"));

        AgentHarness::Options options;
        options.host = service_->Host();
        options.mode = "avcmut4";
        agent_ = std::make_unique<AgentHarness>(options);
        auto token = service_->Post("/control/issue-token", R"({"username":"anna"})").Json();
        ASSERT_TRUE(agent_->ConnectAndListen(std::string(token.at("token").as_string())));
        // Listening starts the certificate refresh that is due (this folder has none saved). It runs
        // the utility, which a case may slow down or count, so it must have ended first: its end
        // is the time it saves.
        const auto refreshed = [&] {
            auto saved = agent_->Lib().LoadConfig();
            return saved && !saved->LastCertUpdate.empty();
        };
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!refreshed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(refreshed()) << "the refresh due at the start of listening did not end within 60 s";

        const json::value certs = send(R"({"cmd":"get_certs","update":true})");
        ASSERT_TRUE(certs.is_object());
        ASSERT_FALSE(certs.at("data").as_array().empty()) << json::serialize(certs);
        certId_ = std::string(certs.at("data").as_array().front().at("agent_cert_id").as_string());
    }

    static bool waitAgents(std::size_t count) { return service_->WaitAgents(count); }
    static std::size_t post(const std::string& command) { return service_->SendCommand(command); }
    static json::value answerAt(std::size_t index, std::chrono::milliseconds timeout = 30s) {
        return service_->AnswerAt(index, timeout);
    }

    static json::value send(const std::string& command) { return answerAt(post(command)); }

    bool offer(const std::string& value, std::chrono::milliseconds timeout = 10s) {
        return agent_->Offer(value, timeout);
    }

    std::string batchCommand(const std::vector<std::string>& docs, const std::string& extra = "") const {
        json::array list;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            list.push_back(json::object{{"id", static_cast<int>(i + 1)}, {"doc", docs[i]}});
        }
        std::string text = R"({"cmd":"get_batch_signatures","archive_name":"march.zip","agent_cert_id":")" + certId_ +
                           R"(","documents_bytes":)" + json::serialize(list);
        if (!extra.empty()) text += "," + extra;
        return text + "}";
    }

    void expectNothingLeft() {
        ASSERT_TRUE(agent_->WaitCommandsSettled(20s));
        EXPECT_EQ(agent_->TempFiles(), std::vector<std::string>{});
        EXPECT_FALSE(agent_->Lib().Channels.ThreadListenWSocketTo->try_send(core::Secret(std::string("pw"))));
    }

    TempDir dir_;
    ScopedEnv store_{"MORVIK_CERT_STORE_DIR"};
    ScopedEnv carrier_{"MORVIK_KEY_CARRIER_DIR"};
    ScopedEnv registry_{"MORVIK_MACHINE_REGISTRY"};
    ScopedEnv display_{"DISPLAY", std::nullopt};
    ScopedEnv presetPassword_{"AVCMUT4_SIM_PASSWORD", std::nullopt};
    std::unique_ptr<AgentHarness> agent_;
    std::string certId_;
};


TEST_F(UtilityCommandsTest, PromptedBatchIsSignedWithTheTypedPasswordAndVerifies) {
    const std::string password = DemoPki::Get().password;
    const std::string document = EncodeBase64("договор поставки\n");
    const std::size_t index = post(batchCommand({document, EncodeBase64("second")}));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(offer("not-the-password"));
    ASSERT_TRUE(agent_->WaitForStatus(core::UN_CORRECT_PASS, 20s));
    ASSERT_TRUE(offer(password));

    const json::value answer = answerAt(index);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok") << json::serialize(answer);
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 2U);
    for (const auto& r : results) {
        EXPECT_EQ(r.at("status"), "ok") << json::serialize(r);
        EXPECT_FALSE(r.at("signature").as_string().empty());
    }
    EXPECT_EQ(agent_->LogText().find(password), std::string::npos);

    // The first signature verifies against its document; the verdict is in the utility's log.
    const std::string verify = R"({"cmd":"signature_verify","document_bytes":")" + document + R"(","signatures":[")" +
                               std::string(results[0].at("signature").as_string()) + R"(","%%%"]})";
    const json::value verified = send(verify);
    ASSERT_TRUE(verified.is_object());
    EXPECT_EQ(verified.at("cmd"), "signature_verify_info");
    ASSERT_EQ(verified.at("result").as_array().size(), 1U) << json::serialize(verified);
    EXPECT_FALSE(verified.at("result").as_array()[0].at("value").as_string().empty());
    expectNothingLeft();
}

// A slowed stand-in is still checking the typed password when the user cancels, or when the
// service drops the agent: either ends the check's utility and the batch at once, nothing is
// signed, and the cancelled answer reaches the service when it still listens.
TEST_F(UtilityCommandsTest, StopDuringASlowKeyCheckEndsTheBatchAndTheUtility) {
    const auto until = [](auto condition) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    const ScopedEnv slow{"AVCMUT4_SIM_DELAY_SECONDS", std::string("60")};
    for (const bool userCancels : {true, false}) {
        SCOPED_TRACE(userCancels ? "the user cancels" : "the service drops the agent");
        const std::size_t index = post(batchCommand({EncodeBase64("договор\n"), EncodeBase64("second")}));
        ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s, userCancels ? 1 : 2));
        ASSERT_TRUE(offer(DemoPki::Get().password));
        ASSERT_TRUE(until([] { return runningUtilities().size() == 1; }));
        const auto stopped = std::chrono::steady_clock::now();
        if (userCancels) {
            EXPECT_TRUE(agent_->Lib().Channels.CancelBatch->Cancel());
            EXPECT_EQ(json::serialize(answerAt(index, 10s)),
                      R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
            EXPECT_TRUE(agent_->WaitForStatus(core::CANCEL_BATCH_SIGN, 10s));
        } else {
            ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        }
        EXPECT_TRUE(until([] { return runningUtilities().empty(); }));
        EXPECT_TRUE(agent_->WaitCommandsSettled(10s)) << "the batch task outlived the stop";
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    }
    EXPECT_EQ(agent_->TempFiles(), std::vector<std::string>{});
}

// Two single signatures and a certificate refresh sent at once: the utility runs them in turn, both
// signatures verify with OpenSSL, and no utility process or temporary file stays behind.
TEST_F(UtilityCommandsTest, TwoSignaturesAndARefreshAtOnceLeaveNothingBehind) {
    const std::string password = DemoPki::Get().password;
    const std::vector<std::string> documents = {"счёт-фактура №1\n", std::string("\0\x01" "binary\xff", 9)};
    std::vector<std::string> docFiles;
    std::size_t first = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        docFiles.push_back(dir_.write("doc" + std::to_string(i), documents[i]));
        json::object command{{"cmd", "get_signature"}, {"document_bytes", EncodeBase64(documents[i])},
                             {"agent_cert_id", certId_}, {"is_pass_used", true}, {"password", password}};
        const std::size_t index = post(json::serialize(command));
        if (i == 0) first = index;
    }
    post(R"({"cmd":"refresh_certs"})");

    // Answers come in the order the commands finish: each signature verifies against exactly one
    // of the two documents, and the two against different ones.
    std::vector<bool> verified(documents.size(), false);
    int refreshes = 0;
    for (std::size_t index = first; index < first + documents.size() + 1; ++index) {
        const json::value answer = answerAt(index);
        ASSERT_TRUE(answer.is_object());
        if (answer.at("cmd") == "refresh_certs_result") {
            ++refreshes;
            // Without a mirror every address is unreachable; the utility's log says so address by address.
            EXPECT_NE(std::string(answer.at("raw_command_line").as_string()).find("адрес недоступен"),
                      std::string::npos)
                << json::serialize(answer);
            continue;
        }
        EXPECT_EQ(answer.at("cmd"), "signature");
        ASSERT_EQ(answer.at("status"), "ok") << json::serialize(answer);
        EXPECT_NE(std::string(answer.at("raw_command_line").as_string()).find("Подпись выработана успешно"),
                  std::string::npos);
        const auto signature = core::DecodeBase64(answer.at("signature").as_string());
        ASSERT_TRUE(signature.has_value());
        const auto sig = dir_.write("sig" + std::to_string(index) + ".p7s", *signature);
        int matches = 0;
        for (std::size_t d = 0; d < documents.size(); ++d) {
            if (opensslVerify(docFiles[d], sig) == 0) {
                ++matches;
                EXPECT_FALSE(verified[d]) << "two signatures of document " << d;
                verified[d] = true;
            }
        }
        EXPECT_EQ(matches, 1);
    }
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(verified, std::vector<bool>(documents.size(), true));

    EXPECT_EQ(agent_->LogText().find(password), std::string::npos);
    expectNothingLeft();
    // The warm-up run after the certificate list may still be ending: wait for it, bounded.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!runningUtilities().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runningUtilities(), std::vector<pid_t>{});
}

TEST_F(UtilityCommandsTest, SuppliedWrongPasswordFailsEachDocumentWithTheUtilityCode) {
    const json::value answer =
        send(batchCommand({EncodeBase64("one"), "not base64"}, R"("password":"wrong-pw","is_pass_used":true)"));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("status"), "ok");
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].at("status"), "error");
    const auto code = results[0].at("error_code").to_number<int>();
    EXPECT_TRUE(code >= 60000 && code <= 60035) << json::serialize(results[0]);
    EXPECT_TRUE(results[0].as_object().contains("raw_command_line"));
    EXPECT_EQ(results[1].at("error_code"), 50000);
    expectNothingLeft();
}

TEST_F(UtilityCommandsTest, MissingCarrierIsReportedAtThePromptAndByTheKeyCheck) {
    carrier_.Set(dir_.file("no-such-carrier"));
    EXPECT_EQ(json::serialize(send(R"({"cmd":"check_privkey","agent_cert_id":")" + certId_ + R"("})")),
              R"({"cmd":"privkey_checked","status":"error","reason":"60029: В считывателе отсутствует носитель личных ключей."})");
    const std::size_t index = post(batchCommand({EncodeBase64("one")}));
    ASSERT_TRUE(agent_->WaitForStatus(core::ENTER_KEY, 10s));
    ASSERT_TRUE(offer(DemoPki::Get().password));
    ASSERT_TRUE(agent_->WaitForStatus(core::PRIVATE_KEY_CARRIER_MISSING, 20s));
    EXPECT_TRUE(agent_->Lib().Channels.CancelBatch->Cancel());
    EXPECT_EQ(json::serialize(answerAt(index)),
              R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
    expectNothingLeft();
}

}  // namespace
}  // namespace morvik::service
