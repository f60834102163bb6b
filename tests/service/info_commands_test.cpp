// SPDX-License-Identifier: Apache-2.0
// The health, certificate-list, key-carrier, refresh and logs commands, run through their rows of
// the dispatch table on an assembled agent.

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "morvik/core/base64.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;
using morvik::testing::CommandFixture;

namespace {

// Member names and contents of a ZIP archive, read with libzip.
std::vector<std::pair<std::string, std::string>> unzip(const std::string& bytes) {
    // Members come back in archive order, so callers may index them or compare whole lists. An
    // archive that can't be opened records a test failure and yields an empty list, which lets the
    // calling test go on to its own checks.
    std::vector<std::pair<std::string, std::string>> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from bytes and won't free it.
    // The archive must therefore be closed before bytes goes away, which holds here because both
    // ends of its life are inside this function.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
    if (archive == nullptr) {
        // A source passes to the archive only when the open succeeds, and zip_close then releases
        // it. After a failed open it still has to be freed by hand.
        if (source != nullptr) zip_source_free(source);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, i, 0, &st);
        // st.size is the uncompressed length, so one read of that size takes the whole member.
        std::string content(st.size, '\0');
        zip_file_t* f = zip_fopen_index(archive, i, 0);
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        // st.name points into memory owned by the archive. The pair copies it into a string, which
        // is what keeps the name usable after zip_close.
        out.emplace_back(st.name, std::move(content));
    }
    zip_close(archive);
    return out;
}

}  // namespace

// Adds nothing to the fixture; it gives these tests a suite name and keeps them apart from the
// logs tests, which need extra files on disk.
class InfoCommandsTest : public CommandFixture {};

TEST_F(InfoCommandsTest, HealthCheckAnswersTheLocalTime) {
    const json::value answer = Run(R"({"cmd":"heathcheck"})");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.at("cmd"), "healthy");
    const std::string time(answer.at("agent_time").as_string());
    // The fraction is optional, has at most seven digits and may not end in zero: "09.1 +0300 MSK"
    // and "09 +0300 MSK" match, while "09.10 +0300 MSK" does not.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,6}[1-9])? [+-]\d{4} \S+)")))
        << time;
    const std::string log = LogText();
    // Each line is searched for by itself, so other log output may stand between them and their
    // order is not checked.
    for (const char* line : {"send health check started", "get command heathcheck",
                             "send health check finished successfully"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(InfoCommandsTest, CertificateListCarriesEveryFieldAndTheHostName) {
    const json::value answer = Run(R"({"cmd":"get_certs"})");
    // Comparing the serialized text rather than single members also pins the order of the keys.
    EXPECT_EQ(json::serialize(answer),
              R"({"cmd":"certs_info","data":[{"cert_name":"Test Common Name","organization":"Test Organization",)"
              R"("date_of_expiry":"31.12.2040","date_of_issue":"01.01.2020","pki":"12345","fio":"Test Test Test",)"
              R"("unp":"123456789","cert_bytes":"dGVzdCBjZXJ0IGJ5dGVz","agent_cert_id":"1"}],)"
              R"("agent_host_name":"agent@test-host"})");
}

// Each get_certs asks the provider for the list once and passes the update flag on. A missing flag
// counts as false, so the three requests give false, false, true.
TEST_F(InfoCommandsTest, CertificateListReloadsOnlyWhenAsked) {
    Run(R"({"cmd":"get_certs"})");
    Run(R"({"cmd":"get_certs","update":false})");
    Run(R"({"cmd":"get_certs","update":true})");
    EXPECT_EQ(provider_->Reloads(), (std::vector<bool>{false, false, true}));
}

// Here an empty list stays an array, unlike the certificates key of the logs answer, which turns
// into null.
TEST_F(InfoCommandsTest, EmptyCertificateListIsAnEmptyArray) {
    provider_->noCertificates = true;
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"get_certs"})")),
              R"({"cmd":"certs_info","data":[],"agent_host_name":"agent@test-host"})");
}

TEST_F(InfoCommandsTest, CertificateListStartsTheWarmUp) {
    Run(R"({"cmd":"get_certs"})");
    // The warm-up runs on a task of its own; the table's handler waits for it when it goes.
    table_ = morvik::service::DispatchTable();
    // One request must start one warm-up. Read before the table is replaced, the count would race
    // with the task that raises it.
    EXPECT_EQ(provider_->WarmUps(), 1);
}

// On success the reason key is still present with an empty value, so a reader may rely on finding
// it.
TEST_F(InfoCommandsTest, RefreshAnswersOkWithTheUtilityLog) {
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"refresh_certs"})")),
              R"({"cmd":"refresh_certs_result","status":"ok","reason":"","raw_command_line":"Fake update certs output"})");
}

// A failed refresh keeps its own answer type instead of the generic error. The code and its name
// go into reason, and the utility's output stays apart in raw_command_line.
TEST_F(InfoCommandsTest, FailedRefreshAnswersErrorWithTheUtilityLog) {
    provider_->refreshFails = true;
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"refresh_certs"})")),
              R"({"cmd":"refresh_certs_result","status":"error","reason":"50020: ERROR_CANT_UPDATE_CERTS",)"
              R"("raw_command_line":"utility log: no route to the PKI host"})");
}

// One log file per day; the newest last.
class LogsCommandTest : public CommandFixture {
protected:
    // Nine files written in one go would have almost the same modification time, so each gets its
    // own: day 1 is set 19 days back and day 9 is set 11 days back. All of them stay older than
    // the log the agent writes while the test runs.
    void SetUp() override {
        const fs::path logs = lib_.Paths->GetLogPath();
        const auto now = fs::file_time_type::clock::now();
        for (int day = 1; day <= 9; ++day) {
            // The zero in front of the day is part of the literal, so the names are right only for
            // one-digit days.
            const fs::path file = logs / ("2024-03-0" + std::to_string(day) + ".csv");
            morvik::testing::WriteFile(file, "log of day " + std::to_string(day) + "\n");
            fs::last_write_time(file, now - std::chrono::hours(24 * (20 - day)));
        }
    }

    // Runs the request, decodes zip_logs and returns the member names in archive order. An answer
    // of another kind is reported through ADD_FAILURE with an empty list, because the ASSERT
    // macros can't be used in a function that returns a value.
    std::vector<std::string> archivedNames(const std::string& request) {
        const json::value answer = Run(request);
        std::vector<std::string> names;
        if (!answer.is_object() || answer.at("cmd") != "logs") {
            ADD_FAILURE() << json::serialize(answer);
            return names;
        }
        auto bytes = morvik::core::DecodeBase64(answer.at("zip_logs").as_string());
        EXPECT_TRUE(bytes.has_value());
        for (auto& [name, content] : unzip(bytes.value_or(""))) names.push_back(name);
        return names;
    }
};

TEST_F(LogsCommandTest, DaysAreClampedToOneToSeven) {
    // Today's log (written by the agent since start-up) is the newest file.
    const std::string today = fs::path(morvik::service::DailyLogPath(*lib_.Paths, std::chrono::system_clock::now()))
                                  .filename();
    struct Case {
        const char* request;
        std::vector<std::string> names;
    };
    // The first three requests all come down to one day, which is today's file alone. Asking for
    // 30 gives seven files, days 4 to 9 and today. The lists are compared in order, so the archive
    // must run from oldest to newest.
    const Case cases[] = {
        {R"({"cmd":"get_logs"})", {today}},
        {R"({"cmd":"get_logs","days":0})", {today}},
        {R"({"cmd":"get_logs","days":-3})", {today}},
        {R"({"cmd":"get_logs","days":2})", {"2024-03-09.csv", today}},
        {R"({"cmd":"get_logs","days":30})",
         {"2024-03-04.csv", "2024-03-05.csv", "2024-03-06.csv", "2024-03-07.csv", "2024-03-08.csv", "2024-03-09.csv",
          today}},
    };
    for (const auto& c : cases) EXPECT_EQ(archivedNames(c.request), c.names) << c.request;
}

TEST_F(LogsCommandTest, ArchiveHoldsTheLogsAndTheAnswerTheCertificates) {
    const json::value answer = Run(R"({"cmd":"get_logs","days":2})");
    auto bytes = morvik::core::DecodeBase64(answer.at("zip_logs").as_string());
    ASSERT_TRUE(bytes);
    auto members = unzip(*bytes);
    ASSERT_EQ(members.size(), 2U);
    // Two days mean the file of day 9 and then today's. Only the first has a fixed content;
    // today's grows with every command the agent logs.
    EXPECT_EQ(members[0].second, "log of day 9\n");
    EXPECT_EQ(json::serialize(answer.at("certificates")),
              R"([{"common_name":"Test Common Name","organization":"Test Organization"}])");
    // The log shows the archive's size, never its content.
    EXPECT_EQ(lastLogText_.find(std::string(answer.at("zip_logs").as_string())), std::string::npos);
}

TEST_F(LogsCommandTest, NoCertificatesAreNull) {
    provider_->noCertificates = true;
    // With no certificates the key is still there but holds null, not an empty array.
    EXPECT_TRUE(Run(R"({"cmd":"get_logs"})").at("certificates").is_null());
}

TEST_F(LogsCommandTest, ArchiveThatCannotBeBuiltGivesTheGenericError) {
    // The archive's place is taken by a folder.
    fs::create_directories(AgentFolder() / "logs.zip" / "x");
    // The answer carries only the generic code; what failed can be told from the log alone.
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"get_logs"})")), R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})");
    EXPECT_NE(LogText().find("getLogsResponse error"), std::string::npos);
}

TEST_F(InfoCommandsTest, KeyCarrierPresentIsOk) {
    // The list is fetched first because agent_cert_id refers to an entry of that answer.
    Run(R"({"cmd":"get_certs"})");
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"check_privkey","agent_cert_id":"1"})")),
              R"({"cmd":"privkey_checked","status":"ok"})");
    const auto checks = provider_->KeyChecks();
    ASSERT_EQ(checks.size(), 1U);
    EXPECT_EQ(checks[0].inputPath, "./file.dat");
    EXPECT_EQ(checks[0].outputPath, "./out.p7s");
    // The key id handed to the provider is the certificate's pki value from the list, not the
    // agent_cert_id "1" of the request.
    EXPECT_EQ(checks[0].keyId, "12345");
    // The request has no password, yet the provider still gets one of a single character.
    EXPECT_EQ(checks[0].password.size(), 1U);
    // No input file may be left in the working folder once the check is over.
    EXPECT_FALSE(fs::exists("./file.dat"));
    EXPECT_NE(LogText().find("check private key finished successfully"), std::string::npos);
}

TEST_F(InfoCommandsTest, KeyCarrierAbsentIsErrorWithTheUtilityText) {
    provider_->carrierAbsent = true;
    Run(R"({"cmd":"get_certs"})");
    // Status error here means the check ran and found no carrier. The reason is the utility's own
    // text behind its code.
    EXPECT_EQ(json::serialize(Run(R"({"cmd":"check_privkey","agent_cert_id":"1"})")),
              R"({"cmd":"privkey_checked","status":"error",)"
              R"("reason":"60029: В считывателе отсутствует носитель личных ключей."})");
}

// A check that could not run says nothing about the carrier: the provider's reason is the answer.
// Another failure of the run (its input is never created) still reads as a present carrier.
TEST_F(InfoCommandsTest, KeyCheckThatCouldNotRunIsErrorWithTheProvidersReason) {
    Run(R"({"cmd":"get_certs"})");
    const struct {
        morvik::crypto::KeyCheck check;
        const char* answer;
    } cases[] = {
        {{morvik::crypto::KeyCheckAnswer::NotChecked, morvik::crypto::ProviderError(morvik::Error("spawn ./AvCmUt4.exe: Permission denied"))},
         R"({"cmd":"privkey_checked","status":"error","reason":"spawn ./AvCmUt4.exe: Permission denied"})"},
        {{morvik::crypto::KeyCheckAnswer::Failed, morvik::crypto::CPError{60002, "Не найден файл"}},
         R"({"cmd":"privkey_checked","status":"ok"})"},
    };
    for (const auto& c : cases) {
        // The prepared result is swapped before each run, while the certificate list loaded above
        // serves both cases.
        provider_->checkAnswer = c.check;
        EXPECT_EQ(json::serialize(Run(R"({"cmd":"check_privkey","agent_cert_id":"1"})")), c.answer);
    }
}

TEST_F(InfoCommandsTest, KeyCheckOfAnUnknownCertificateIsTheGenericError) {
    Run(R"({"cmd":"get_certs"})");
    // An id that isn't in the list and a request without an id end the same way. Both are turned
    // down before the provider is asked, which the empty KeyChecks below confirms.
    for (const char* request : {R"({"cmd":"check_privkey","agent_cert_id":"2"})", R"({"cmd":"check_privkey"})"}) {
        EXPECT_EQ(json::serialize(Run(request)), R"({"cmd":"error","value":"50000: AGENT_INTERNAL_ERROR"})")
            << request;
    }
    EXPECT_TRUE(provider_->KeyChecks().empty());
    EXPECT_NE(LogText().find("certificate not found"), std::string::npos);
}
