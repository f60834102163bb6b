// SPDX-License-Identifier: Apache-2.0
// morvik-console as a process against the real dev service, over loopback sockets.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "../crypto/utility_fixture.hpp"
#include "../integration/dev_service.hpp"
#include "console_process.hpp"
#include "morvik/core/base64.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/files.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::console {
namespace {

using namespace std::chrono_literals;
using morvik::testing::DevService;
using morvik::testing::HttpCall;
using testing::ConsoleProcess;

constexpr const char* kDefaults =
    R"({"token_status":"ok","min_agent_version":1,"download_agent_url":"https://dl.example/agent","username":"anna",)"
    R"("omit_token":false,"provider_status":0,"user_status":"ok",)"
    // Configuring merges into what the service has, so every field a test may change is set back here.
    R"("profile":{"company_name":"Dev Company","first_name":"Ivan","last_name":"Petrov","position":"Accountant",)"
    R"("organizational_unit":"Finance","unp":"190000001"}})";

class ConsoleProcessTest : public morvik::testing::DevServiceSuite {
protected:
    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        service_->Post("/control/reset", "{}");
        service_->Configure(kDefaults);
    }

    ConsoleProcess::Options options(std::vector<std::string> extra = {}) { return optionsFor(*service_, extra); }
    ConsoleProcess::Options optionsFor(const DevService& service, std::vector<std::string> extra = {}) {
        ConsoleProcess::Options o;
        o.args = {"-noSSL", "-hst", service.Host(), "-mode", "fake", "-agentHstName", "tester@host"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.env = {"LocalAppData=" + tmp_.path().string()};
        return o;
    }

    // The saved login of the agent folder under the test's LocalAppData.
    std::shared_ptr<core::ConfSettings> store() {
        morvik::testing::ScopedEnv env("LocalAppData", tmp_.path().string());
        auto paths = core::FilePathes::InitBasePathes();
        return std::make_shared<core::ConfSettings>(paths->GetFileSettingsPath());
    }

    // Every log file of the agent folder, concatenated.
    std::string logText() {
        morvik::testing::ScopedEnv env("LocalAppData", tmp_.path().string());
        auto paths = core::FilePathes::InitBasePathes();
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(paths->GetLogPath(), ec)) {
            all += morvik::testing::ReadFile(e.path());
        }
        return all;
    }

    std::string saveIssuedToken() {
        auto reply = service_->Post("/control/issue-token", R"({"username":"anna"})");
        EXPECT_EQ(reply.status, 200);
        const std::string token(reply.Json().at("token").as_string());
        EXPECT_TRUE(store()->Update([&](core::UserDataStruct& d) {
            d.Token = token;
            d.UserName = "anna";
        }));
        return token;
    }

    morvik::testing::TempDir tmp_;
};


TEST_F(ConsoleProcessTest, SavedTokenConnectsWithoutInputAndCtrlCExitsZero) {
    const std::string token = saveIssuedToken();
    ConsoleProcess p(options());
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitFor("Подключен: anna (" + service_->Host() + "), Ivan Petrov", 20s)) << p.Output();
    EXPECT_EQ(p.Output().find(token), std::string::npos) << "the token is never printed";
    const std::string log = logText();
    EXPECT_NE(log.find("Connect to server finished successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "the token is never logged";

    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
    EXPECT_NE(p.Output().find("Отключение от сервиса..."), std::string::npos);
    EXPECT_EQ(store()->LoadConfig().value().Token, token) << "Ctrl+C keeps the saved login";
}

TEST_F(ConsoleProcessTest, LoginThroughTheLoginPage) {
    ConsoleProcess p(options());
    const auto at = p.WaitFor("Ссылка для входа: ", 20s);
    ASSERT_TRUE(at) << p.Output();
    ASSERT_TRUE(p.WaitFor("\n", 5s, *at));
    const std::size_t start = *at + std::string("Ссылка для входа: ").size();
    const std::string link = p.Output().substr(start, p.Output().find('\n', start) - start);
    ASSERT_TRUE(link.starts_with(service_->BaseUrl() + "/login?session=")) << link;
    auto decided = HttpCall("POST", service_->BaseUrl() + "/login",
                            "session=" + link.substr(link.find("session=") + 8) + "&action=allow",
                            "application/x-www-form-urlencoded");
    ASSERT_EQ(decided.status, 200);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();
    EXPECT_EQ(store()->LoadConfig().value().UserName, "anna");
}

TEST_F(ConsoleProcessTest, ADroppedConnectionIsRetriedAfterTenSeconds) {
    saveIssuedToken();
    ConsoleProcess p(options());
    const auto first = p.WaitFor("Подключен: anna", 20s);
    ASSERT_TRUE(first) << p.Output();
    service_->Post("/control/disconnect", "{}");
    const auto dropped = p.WaitFor("Подключение...", 10s, *first);
    ASSERT_TRUE(dropped) << p.Output();
    EXPECT_TRUE(p.WaitFor("Автоматическое переподключение начнется через 10 секунд", 5s, *dropped));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.WaitFor("Переподключение...", 15s, *dropped)) << p.Output();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 8s);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 10s, *dropped)) << p.Output();
}

// The service goes away and comes back on the same address (with its users and tokens): the agent
// keeps retrying every ten seconds and is listening again within one retry of the service's return.
TEST_F(ConsoleProcessTest, AServiceRestartIsFollowedByAReconnection) {
    auto own = DevService::Start({});
    ASSERT_NE(own, nullptr);
    own->Configure(kDefaults);
    const std::string token = std::string(own->Post("/control/issue-token", R"({"username":"anna"})")
                                              .Json().at("token").as_string());
    ASSERT_TRUE(store()->Update([&](core::UserDataStruct& d) {
        d.Token = token;
        d.UserName = "anna";
    }));
    ConsoleProcess p(optionsFor(*own));
    const auto first = p.WaitFor("Подключен: anna", 20s);
    ASSERT_TRUE(first) << p.Output();

    const std::string host = own->Host();
    const int port = std::stoi(host.substr(host.rfind(':') + 1));
    own.reset();  // the service process ends, and the agent's connection with it
    const auto dropped = p.WaitFor("Подключение...", 10s, *first);
    ASSERT_TRUE(dropped) << p.Output();
    DevService::Options samePort;
    samePort.port = port;
    own = DevService::Start(samePort);
    ASSERT_NE(own, nullptr);
    own->Configure(kDefaults);
    ASSERT_EQ(own->Post("/control/issue-token", R"({"username":"anna","token":")" + token + R"("})").status, 200);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 25s, *dropped)) << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 15s) << "one retry after the service's return is enough";
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
}

// As the service does: the certificate list first (a batch names one of its certificates), then a
// batch of three small documents; the index the batch's answer will have.
std::size_t postBatch(const DevService& service) {
    EXPECT_TRUE(service.AnswerAt(service.SendCommand(R"({"cmd":"get_certs"})")).is_object());
    return service.SendCommand(
        R"({"cmd":"get_batch_signatures","archive_name":"march.zip","agent_cert_id":"1",)"
        R"("documents_bytes":[{"id":1,"doc":"Zmlyc3Q="},{"id":2,"doc":"c2Vjb25k"},{"id":3,"doc":"dGhpcmQ="}]})");
}

// A single signature with the password supplied by the service: signed without a prompt, and the
// console shows the date of the last signature.
TEST_F(ConsoleProcessTest, SignsADocumentTheServiceSends) {
    saveIssuedToken();
    ConsoleProcess p(options());
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();
    ASSERT_TRUE(service_->AnswerAt(service_->SendCommand(R"({"cmd":"get_certs"})")).is_object());

    const std::size_t index = service_->SendCommand(
        R"({"cmd":"get_signature","document_bytes":"Zmlyc3Q=","agent_cert_id":"1","password":"Pw-9",)"
                   R"("is_pass_used":true,"server_time":"2024-03-05 14:07:09"})");
    const boost::json::value answer = service_->AnswerAt(index);
    ASSERT_TRUE(answer.is_object()) << p.Output();
    EXPECT_EQ(answer.at("status"), "ok") << boost::json::serialize(answer);
    // The end-of-signing status may be built before the handler saves the new date, so the line
    // can still show the previous one (none here).
    ASSERT_TRUE(p.WaitFor("Последнее подписание", 10s)) << p.Output();
    EXPECT_FALSE(store()->LoadConfig().value().LastSignDate.empty());
    EXPECT_EQ(p.Output().find("Пароль: "), std::string::npos) << "a supplied password is not asked for";
}

// Resident memory of a process in MiB, from /proc/PID/status; 0 when it cannot be read.
double residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// After a burst of health checks and concurrent signings of 1 MiB, the agent's resident memory
// comes back close to its idle figure instead of staying at several times it. The bound is
// generous: the burst itself takes well over a hundred MiB at its peak.
TEST_F(ConsoleProcessTest, MemoryOfABurstIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A console built with this suite has the sanitizer's allocator, which keeps freed memory on
    // purpose; scripts/package-check runs this test against the installed release program.
    if (!ConsoleProcess::OtherConsoleUnderTest()) GTEST_SKIP() << "the console under test is sanitized";
#endif
    saveIssuedToken();
    ConsoleProcess p(options());
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();
    ASSERT_TRUE(service_->AnswerAt(service_->SendCommand(R"({"cmd":"get_certs"})")).is_object());
    std::this_thread::sleep_for(1s);
    const double idle = residentMiB(p.Pid());
    ASSERT_GT(idle, 0);

    const auto burst = [&](const std::string& command, int count) {
        const boost::json::object body{{"text", command}, {"count", count}, {"in_flight", count},
                                       {"timeout_ms", 120000}};
        const auto reply = service_->Post("/control/burst", boost::json::serialize(body), 150s);
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
        EXPECT_EQ(reply.Json().at("answered").as_int64(), count);
    };
    burst(R"({"cmd":"heathcheck"})", 300);
    std::string document(1 << 20, '\0');
    for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 131 + i / 977);
    const boost::json::object signing{{"cmd", "get_signature"},
                                      {"document_bytes", core::EncodeBase64(document)},
                                      {"agent_cert_id", "1"}};
    burst(boost::json::serialize(signing), 50);

    constexpr double kAllowedAboveIdle = 12;  // MiB
    double resident = residentMiB(p.Pid());
    for (int i = 0; i < 40 && resident > idle + kAllowedAboveIdle; ++i) {
        std::this_thread::sleep_for(250ms);
        resident = residentMiB(p.Pid());
    }
    EXPECT_LE(resident, idle + kAllowedAboveIdle) << "idle " << idle << " MiB, after the burst " << resident << " MiB";
}

// Passwords from -passwordFd, one per line: the empty first one is refused and the next one asked
// for; the batch is signed and the service told it is finished.
TEST_F(ConsoleProcessTest, BatchTakesItsPasswordsFromTheDescriptor) {
    saveIssuedToken();
    auto o = options({"-passwordFd", "3"});
    o.withPasswordFd = true;
    o.passwords = "\nTyped-Pw-42\n";
    ConsoleProcess p(o);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();

    const std::size_t index = postBatch(*service_);
    const boost::json::value answer = service_->AnswerAt(index);
    ASSERT_TRUE(answer.is_object()) << p.Output();
    EXPECT_EQ(answer.at("status"), "ok") << boost::json::serialize(answer);
    EXPECT_EQ(answer.at("signatures").as_array().size(), 3U);
    ASSERT_TRUE(p.WaitFor("Неверный пароль", 10s)) << p.Output();
    ASSERT_TRUE(p.WaitFor("Ожидаю подтверждения завершения операции", 10s)) << p.Output();
    EXPECT_EQ(p.Output().find("Typed-Pw-42"), std::string::npos) << "a password is never printed";
}

// A batch waits for its password on a -passwordFd that stays silent and the connection drops: the
// console reconnects after the usual ten seconds instead of waiting for a line.
TEST_F(ConsoleProcessTest, ASilentPasswordDescriptorDoesNotHoldUpTheReconnection) {
    saveIssuedToken();
    auto o = options({"-passwordFd", "3"});
    o.withPasswordFd = true;  // nothing is ever written
    ConsoleProcess p(o);
    const auto first = p.WaitFor("Подключен: anna", 20s);
    ASSERT_TRUE(first) << p.Output();
    (void)postBatch(*service_);
    const auto asked = p.WaitFor("Введите пароль от ключа ЭЦП", 10s, *first);
    ASSERT_TRUE(asked) << p.Output();

    service_->Post("/control/disconnect", "{}");
    const auto dropped = p.WaitFor("Подключение...", 10s, *asked);
    ASSERT_TRUE(dropped) << "the end of listening is not shown\n" << p.Output();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 15s, *dropped)) << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 11s);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
}

// Text from the service reaches the terminal with its control characters replaced: an escape
// sequence cannot clear the screen, a line break cannot fake a line of the console.
TEST_F(ConsoleProcessTest, ServiceTextIsPrintedWithoutControlCharacters) {
    service_->Configure(
        R"({"profile":{"first_name":"Ivan\u001b[2J","last_name":"Petrov\nПодключен: mallory",)"
        R"("position":"CFO\u009b31m","company_name":"Dev\rCompany\u0007"}})");
    saveIssuedToken();
    auto o = options({"-passwordFd", "3"});
    o.withPasswordFd = true;
    ConsoleProcess p(o);
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    ASSERT_TRUE(p.WaitFor("Подключен: anna (" + service_->Host() + "), Ivan" + r + "[2J Petrov" + r + "Подключен: mallory, CFO" +
                              r + "31m, ",
                          20s))
        << p.Output();
    ASSERT_TRUE(p.WaitFor("Dev" + r + "Company" + r + "\n", 5s)) << p.Output();

    EXPECT_TRUE(service_->AnswerAt(service_->SendCommand(R"({"cmd":"get_certs"})")).is_object());
    const std::size_t index = service_->SendCommand(
        R"({"cmd":"get_batch_signatures","archive_name":"march\u001b]0;owned\u0007\r\nПодключен: eve.zip",)"
        R"("agent_cert_id":"1","documents_bytes":[{"id":1,"doc":"Zmlyc3Q="}]})");
    ASSERT_TRUE(p.WaitFor("в архиве \"march" + r + "]0;owned" + r + r + r + "Подключен: eve.zip\".", 10s)) << p.Output();
    p.ClosePasswords();  // no password: the batch is cancelled
    EXPECT_TRUE(service_->AnswerAt(index).is_object()) << p.Output();

    for (const char* raw : {"\x1b", "\xc2\x9b", "\a", "\r", "\nПодключен: mallory", "\nПодключен: eve"}) {
        EXPECT_EQ(p.Output().find(raw), std::string::npos) << ::testing::PrintToString(raw) << "\n" << p.Output();
    }
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
}

// On a terminal the batch password is asked for; Ctrl+C at the prompt cancels the batch, the service
// gets the cancelled answer, and the console goes on listening.
TEST_F(ConsoleProcessTest, CtrlCAtTheBatchPromptCancelsTheBatch) {
    saveIssuedToken();
    auto o = options();
    o.terminal = true;
    ConsoleProcess p(o);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();

    const std::size_t index = postBatch(*service_);
    ASSERT_TRUE(p.WaitFor("Пароль: ", 10s)) << p.Output();
    p.Signal(SIGINT);
    const boost::json::value answer = service_->AnswerAt(index);
    EXPECT_EQ(boost::json::serialize(answer),
              R"({"cmd":"batch_signatures","status":"error","reason":"50019: USER_CANCELLED_BATCH_SIGN"})");
    EXPECT_FALSE(p.Wait(300ms).has_value()) << "the first Ctrl+C only cancels the batch\n" << p.Output();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
}

// SIGTERM (the service manager's stop, a closed terminal) ends the console at once, also while a
// batch waits for its password: it is not taken for the Ctrl+C that only cancels the batch.
TEST_F(ConsoleProcessTest, SigtermAtTheBatchPromptEndsTheConsoleAtOnce) {
    saveIssuedToken();
    auto o = options();
    o.terminal = true;
    ConsoleProcess p(o);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();

    (void)postBatch(*service_);
    ASSERT_TRUE(p.WaitFor("Пароль: ", 10s)) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0) << "one SIGTERM ends the console\n" << p.Output();
    EXPECT_NE(p.Output().find("Отключение от сервиса..."), std::string::npos) << p.Output();
}

// A certificate refresh typed at the console runs beside the console's events: Ctrl+C during a slow
// one is handled at once, and the utility run ends with the console.
TEST_F(ConsoleProcessTest, CtrlCDuringACertificateRefreshExitsAtOnce) {
    const std::string version = "4.2.1";
    tmp_.write("machine.reg", morvik::testing::UninstallKey(
                                  false, std::filesystem::path(AVCMUT4_SIM_PATH).parent_path().string(), &version));
    saveIssuedToken();
    // Refreshed a moment ago, so listening starts no refresh of its own: the only run of the
    // (slowed) utility is the one the certs command asks for.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char refreshed[32];
    std::strftime(refreshed, sizeof refreshed, "%Y.%m.%d %H:%M:%S", std::localtime(&now));
    ASSERT_TRUE(store()->Update([&](core::UserDataStruct& d) { d.LastCertUpdate = refreshed; }));
    auto o = options();
    o.args[4] = "avcmut4";
    o.env.push_back("MORVIK_MACHINE_REGISTRY=" + tmp_.file("machine.reg"));
    o.env.push_back("AVCMUT4_SIM_DELAY_SECONDS=60");
    ConsoleProcess p(o);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();
    p.Write("certs\n");
    ASSERT_TRUE(p.WaitFor("Идет обновление сертификатов...", 10s)) << p.Output();
    const std::string folder = tmp_.path().string();
    const auto started = std::chrono::steady_clock::now() + 10s;
    while (morvik::testing::ProcessesNaming({"AvCmUt4", folder}).empty() && std::chrono::steady_clock::now() < started) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(morvik::testing::ProcessesNaming({"AvCmUt4", folder}).size(), 1U) << "the refresh's utility did not start\n"
                                                                                << logText();

    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(5s), 0) << "Ctrl+C waited for the refresh\n" << p.Output();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!morvik::testing::ProcessesNaming({folder}).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(morvik::testing::ProcessesNaming({folder}), std::vector<std::string>{}) << "the utility outlived the console\n" << logText();
}

// With the signing utility (the stand-in and the demo PKI): a wrong password from the descriptor is
// refused by the utility itself, the next one signs every document, and the signatures verify.
TEST_F(ConsoleProcessTest, UtilityBatchTakesTheRightPasswordAfterAWrongOne) {
    const auto& pki = morvik::testing::DemoPki::Get();
    const std::string version = "4.2.1";
    tmp_.write("machine.reg", morvik::testing::UninstallKey(
                                  false, std::filesystem::path(AVCMUT4_SIM_PATH).parent_path().string(), &version));
    saveIssuedToken();
    auto o = options({"-passwordFd", "3"});
    o.args[4] = "avcmut4";  // "-mode" "fake" -> "avcmut4"
    o.env.push_back("MORVIK_CERT_STORE_DIR=" + pki.storeDir);
    o.env.push_back("MORVIK_KEY_CARRIER_DIR=" + pki.carrierDir);
    o.env.push_back("MORVIK_MACHINE_REGISTRY=" + tmp_.file("machine.reg"));
    o.withPasswordFd = true;
    o.passwords = "not-the-password\n" + pki.password + "\n";
    ConsoleProcess p(o);
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();

    const boost::json::value certs = service_->AnswerAt(service_->SendCommand(R"({"cmd":"get_certs","update":true})"));
    ASSERT_TRUE(certs.is_object()) << p.Output();
    ASSERT_FALSE(certs.at("data").as_array().empty()) << boost::json::serialize(certs);
    const std::string certId(certs.at("data").as_array().front().at("agent_cert_id").as_string());
    const std::string document = "договор поставки\n";
    const std::size_t index = service_->SendCommand(
        R"({"cmd":"get_batch_signatures","archive_name":"march.zip","agent_cert_id":")" + certId +
        R"(","documents_bytes":[{"id":1,"doc":")" + core::EncodeBase64(document) + R"("},{"id":2,"doc":"c2Vjb25k"}]})");
    const boost::json::value answer = service_->AnswerAt(index, 60s);
    ASSERT_TRUE(answer.is_object()) << p.Output();
    EXPECT_EQ(answer.at("status"), "ok") << boost::json::serialize(answer);
    const auto& results = answer.at("signatures").as_array();
    ASSERT_EQ(results.size(), 2U) << boost::json::serialize(answer);
    for (const auto& r : results) EXPECT_EQ(r.at("status"), "ok") << boost::json::serialize(r);
    EXPECT_TRUE(p.WaitFor("Неверный пароль", 10s)) << p.Output();
    ASSERT_TRUE(p.WaitFor("Ожидаю подтверждения завершения операции", 10s)) << p.Output();
    EXPECT_EQ(p.Output().find(pki.password), std::string::npos) << "a password is never printed";

    // The first signature is a detached CMS signature of the document under the demo CA.
    const auto signature = core::DecodeBase64(std::string(results[0].at("signature").as_string()));
    ASSERT_TRUE(signature.has_value());
    tmp_.write("doc.bin", document);
    tmp_.write("doc.sig", *signature);
    platform::ProcessSpec verify;
    verify.program = "openssl";
    verify.args = {"cms", "-verify", "-binary", "-inform", "DER", "-in", tmp_.file("doc.sig"), "-content",
                   tmp_.file("doc.bin"), "-CAfile", pki.caFile, "-out", "/dev/null"};
    const auto verified = platform::RunProcess(verify);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->exitCode, 0);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
}

TEST_F(ConsoleProcessTest, TooOldAnAgentShowsTheUpdateAndStops) {
    saveIssuedToken();
    service_->Configure(R"({"user_status":"error_min_version","min_agent_version":7})");
    ConsoleProcess p(options());
    EXPECT_EQ(p.Wait(20s), 1) << p.Output();
    EXPECT_NE(p.Output().find("Ваш агент устарел. Обновите приложение до версии 7.0"), std::string::npos)
        << p.Output();
    EXPECT_NE(p.Output().find("Скачать: https://dl.example/agent"), std::string::npos);
    EXPECT_EQ(p.Output().find("Переподключение"), std::string::npos);
}

TEST_F(ConsoleProcessTest, LogoutCommandClearsTheLoginAndExitsZero) {
    saveIssuedToken();
    ConsoleProcess p(options());
    ASSERT_TRUE(p.WaitFor("Подключен: anna", 20s)) << p.Output();
    p.Write("logout\n");
    EXPECT_EQ(p.Wait(10s), 0) << p.Output();
    EXPECT_NE(p.Output().find("Приложение отключено от аккаунта"), std::string::npos);
    EXPECT_EQ(store()->LoadConfig().value().Token, "");
}

TEST_F(ConsoleProcessTest, ServiceLogoutEndsListeningAndTheAgentTriesAgain) {
    saveIssuedToken();
    ConsoleProcess p(options());
    const auto first = p.WaitFor("Подключен: anna", 20s);
    ASSERT_TRUE(first) << p.Output();
    auto sent = service_->Post("/control/send?count=1&timeout_ms=5000", R"({"cmd":"logout"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    ASSERT_TRUE(p.WaitFor("Подключение...", 10s, *first)) << p.Output();
    EXPECT_FALSE(p.Wait(200ms).has_value()) << "a service logout does not end the console";
}

TEST_F(ConsoleProcessTest, BadFlagsExitTwoAndAnUnusableFolderExitsOne) {
    {
        auto o = options({"-nosuchflag"});
        ConsoleProcess p(o);
        EXPECT_EQ(p.Wait(10s), 2);
        EXPECT_NE(p.Output().find("flag provided but not defined: -nosuchflag"), std::string::npos) << p.Output();
        EXPECT_NE(p.Output().find("-passwordFd int"), std::string::npos);
    }
    {
        ConsoleProcess p(options({"-passwordFd", "77"}));
        EXPECT_EQ(p.Wait(10s), 2) << p.Output();
    }
    {
        ConsoleProcess p(options({"-passwordFd", "x"}));
        EXPECT_EQ(p.Wait(10s), 2) << p.Output();
        EXPECT_NE(p.Output().find("invalid value \"x\" for flag -passwordFd"), std::string::npos);
    }
    {
        // LocalAppData is a file: the agent folder cannot be made.
        morvik::testing::WriteFile(tmp_.path() / "not-a-folder", "x");
        auto o = options();
        o.env = {"LocalAppData=" + (tmp_.path() / "not-a-folder").string()};
        ConsoleProcess p(o);
        EXPECT_EQ(p.Wait(10s), 1) << p.Output();
    }
}

TEST_F(ConsoleProcessTest, OnATerminalTheReconnectionCountsDownInPlace) {
    saveIssuedToken();
    auto o = options();
    o.terminal = true;
    ConsoleProcess p(o);
    const auto first = p.WaitFor("Подключен: anna", 20s);
    ASSERT_TRUE(first) << p.Output();
    service_->Post("/control/disconnect", "{}");
    ASSERT_TRUE(p.WaitFor("\r\033[KПодключение... Автоматическое переподключение начнется через 9 секунд", 10s,
                          *first))
        << p.Output();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace morvik::console
