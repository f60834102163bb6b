// SPDX-License-Identifier: Apache-2.0
// Single-document signing at its limits, against the real dev service: a 64 MiB document, and a
// connection that is dropped while a signing runs.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agent_harness.hpp"
#include "commands.hpp"
#include "dev_service.hpp"
#include "gated_provider.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/core/status.hpp"
#include "morvik/crypto/fake_signature.hpp"

namespace morvik::service {
namespace {

using morvik::testing::AgentHarness;
using morvik::testing::DevService;
using morvik::testing::GatedProvider;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string fileSha256Hex(const std::string& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Resident memory of this process (the agent's core runs in it).
std::int64_t residentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

class SigningLimitsTest : public morvik::testing::DevServiceSuite {
protected:

    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        ASSERT_EQ(service_->Post("/control/reset", "{}").status, 200);
    }

    std::unique_ptr<AgentHarness> makeAgent(std::shared_ptr<crypto::CryptoProvider> provider) {
        AgentHarness::Options options;
        options.host = service_->Host();
        options.provider = std::move(provider);
        return std::make_unique<AgentHarness>(options);
    }

    static std::string issueToken() {
        auto reply = service_->Post("/control/issue-token", R"({"username":"anna"})");
        EXPECT_EQ(reply.status, 200);
        return std::string(reply.Json().at("token").as_string());
    }

    static std::size_t answerCount() {
        return service_->Get("/control/answers").Json().at("next").to_number<std::size_t>();
    }

    static std::vector<std::string> answersSince(std::size_t since) {
        std::vector<std::string> answers;
        const json::value all = service_->Get("/control/answers?since=" + std::to_string(since)).Json();
        for (const auto& a : all.at("answers").as_array()) answers.push_back(json::serialize(a));
        return answers;
    }

    static void sendRaw(const std::string& text) {
        auto reply = service_->Post("/control/raw", json::serialize(json::object{{"text", text}}));
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

};


// The whole way of a 64 MiB document: one frame of about 89 MB in, the exact bytes in the file the
// utility gets, the canned signature out, nothing left in the temporary folder, and the read
// buffer that held the frame given back once the signing is over.
TEST_F(SigningLimitsTest, SixtyFourMebibyteDocument) {
    constexpr std::size_t kSize = 64UL * 1024 * 1024;
    auto provider = std::make_shared<GatedProvider>(true);
    std::string received;  // the hash of the file the utility was given
    std::int64_t receivedSize = -1;
    provider->InspectInput([&](const std::string& path) {
        std::error_code ec;
        receivedSize = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
        received = fileSha256Hex(path);
    });
    auto agent = makeAgent(provider);
    ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
    const std::int64_t residentBefore = residentBytes();

    std::string expectedHash;
    std::size_t messageSize = 0;
    std::vector<std::string> answers;
    {
        std::string command;
        {
            std::string document(kSize, '\0');
            std::mt19937_64 random(42);
            for (std::size_t i = 0; i < kSize; i += 8) {
                const std::uint64_t word = random();
                std::memcpy(document.data() + i, &word, 8);
            }
            expectedHash = sha256Hex(document);
            command = morvik::testing::SignatureCommand(core::EncodeBase64(document), "1", true, "pw");
        }
        messageSize = command.size();
        auto reply = service_->Post("/control/send?count=1&timeout_ms=240000", command, 240s);
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300) << reply.error;
        const json::value body = reply.Json();
        for (const auto& a : body.at("answers").as_array()) answers.push_back(json::serialize(a));
    }
    ASSERT_EQ(answers.size(), 1U);
    const json::object answer = json::parse(answers[0]).as_object();
    EXPECT_EQ(answer.at("status").as_string(), "ok") << answers[0];
    EXPECT_EQ(answer.at("signature").as_string(), crypto::FakeSignatureBase64());
    EXPECT_EQ(receivedSize, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(received, expectedHash) << "the document reached the utility changed";

    ASSERT_TRUE(agent->WaitCommandsSettled(30s));
    EXPECT_EQ(agent->StatusCodes(), (std::vector<core::TypeMsg>{core::Start_Listen_Server, core::FINISH_SIGN}));
    EXPECT_TRUE(agent->TempFiles().empty());
    // Still listening and answering on the same connection.
    const std::size_t before = answerCount();
    sendRaw("{}");
    for (int i = 0; i < 500 && answersSince(before).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(answersSince(before), std::vector<std::string>{R"({"cmd":"error","value":"Unknown message"})"});
    // Neither the frame nor the buffer it was read into is kept for the rest of the session. The
    // address sanitizer keeps freed memory in quarantine, so the figure means nothing under it.
#if !defined(__SANITIZE_ADDRESS__)
    const std::int64_t grown = residentBytes() - residentBefore;
    EXPECT_LT(grown, static_cast<std::int64_t>(messageSize * 3 / 4))
        << "resident memory grew by " << grown << " bytes for a " << messageSize << "-byte message";
#else
    (void)residentBefore;
    (void)messageSize;
#endif
}

// The service goes away while the utility signs. Whether the utility is ended by the connection's
// end or runs on past it (and past a new connection), the answer is written nowhere, the page
// still hears FINISH_SIGN and the signing's temporary files go.
TEST_F(SigningLimitsTest, ConnectionDroppedMidSigning) {
    struct Case {
        std::string name;
        bool utilityOutlivesTheConnection;
    };
    const std::vector<Case> cases = {
        {"utility ended with the connection", false},
        {"utility finishes on the next connection", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto provider = std::make_shared<GatedProvider>();
        if (c.utilityOutlivesTheConnection) provider->IgnoreCancellation();
        auto agent = makeAgent(provider);
        ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
        agent->ClearStatuses();
        sendRaw(morvik::testing::SignatureCommand(core::EncodeBase64(std::string(64 * 1024, 'd')), "1", true, "pw"));
        ASSERT_TRUE(provider->WaitSigning(1, 10s));
        // The document, the signature's and the log's files exist while the utility runs.
        EXPECT_EQ(agent->TempFiles().size(), 3U);

        ASSERT_EQ(service_->Post("/control/disconnect", "{}").status, 200);
        auto ended = agent->WaitListenEnd(10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->msg.Status, core::String(core::TRY_TO_RECONNECT));
        ASSERT_TRUE(agent->ConnectAndListen(issueToken()));
        const std::size_t before = answerCount();
        if (c.utilityOutlivesTheConnection) {
            EXPECT_EQ(agent->TempFiles().size(), 3U) << "the signing still runs";
            provider->Open();
        }
        ASSERT_TRUE(agent->WaitCommandsSettled(10s));
        EXPECT_TRUE(agent->WaitForStatus(core::FINISH_SIGN, 10s));
        EXPECT_TRUE(agent->TempFiles().empty());
        // The next answer on the new connection is that of its own command, and it is the only one.
        sendRaw("{}");
        for (int i = 0; i < 500 && answersSince(before).empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(answersSince(before), std::vector<std::string>{R"({"cmd":"error","value":"Unknown message"})"});
    }
}

}  // namespace
}  // namespace morvik::service
