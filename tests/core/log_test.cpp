#include "morvik/core/log.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace morvik;
using morvik::testing::ReadFile;
using morvik::testing::ScopedTz;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// dir_ does not exist when a test begins.
class LogFolder : public ::testing::Test {
protected:
    void TearDown() override { log::ResetToStderr(); }
    morvik::testing::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "log";
};

std::chrono::system_clock::time_point march5At140709Utc() {
    // 2024-03-05 11:07:09 UTC == 14:07:09 at +0300
    return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{11} + std::chrono::minutes{7} +
           std::chrono::seconds{9};
}

}  // namespace

TEST(LogFormat, LinesPerLevel) {
    ScopedTz tz("MSK-3");
    const auto t = march5At140709Utc();
    struct Case {
        log::Level level;
        std::string line;
    };
    const Case cases[] = {
        {log::Level::info, "2024-03-05 14:07:09 +0300 MS; info; hello; ;\n"},
        {log::Level::warning, "2024-03-05 14:07:09 +0300 MS; warning; hello; F.cpp:57;\n"},
        {log::Level::error, "2024-03-05 14:07:09 +0300 MS; error; hello; F.cpp:57;\n"},
        {log::Level::debug, "2024-03-05 14:07:09 +0300 MS; debug; hello; ;\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::FormatCsvLine(t, c.level, "hello", "/src/x/F.cpp", 57), c.line);
    }
}

TEST(LogFormat, PlaceOfOddPaths) {
    ScopedTz tz("UTC0");
    const auto t = march5At140709Utc();
    EXPECT_EQ(log::FormatCsvLine(t, log::Level::error, "m", "", 1), "2024-03-05 11:07:09 +0000 MS; error; m; .:1;\n");
    EXPECT_EQ(log::FormatCsvLine(t, log::Level::error, "m", "///", 2),
              "2024-03-05 11:07:09 +0000 MS; error; m; /:2;\n");
    EXPECT_EQ(log::FormatCsvLine(t, log::Level::error, "m", "a/b/", 3),
              "2024-03-05 11:07:09 +0000 MS; error; m; b:3;\n");
}

TEST(LogFormat, NegativeOffset) {
    ScopedTz tz("EST5");
    EXPECT_EQ(log::FormatLogTime(march5At140709Utc()), "2024-03-05 06:07:09 -0500 MS");
}

TEST_F(LogFolder, HeaderOnlyWhenCreatedAndCallSitePlaces) {
    const fs::path file = dir_ / "logs" / "2024-03-05.csv";
    log::InitLogs(file.string());
    log::info("first;", "part", 7, true);
    const unsigned warnLine = __LINE__ + 1;
    log::warning("careful\nsecond line");
    log::errorf("Error deleting file {}: {}", "a.txt", "busy");
    log::ResetToStderr();
    log::InitLogs(file.string());
    log::info("after restart");

    const auto all = lines(ReadFile(file));
    ASSERT_GE(all.size(), 6U);
    EXPECT_EQ(all[0], "time; level; message; place; ");
    int headers = 0;
    for (const auto& l : all) headers += l == "time; level; message; place; ";
    EXPECT_EQ(headers, 1);

    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("; info; first; part 7 true; ;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; warning; careful\nsecond line; log_test.cpp:" + std::to_string(warnLine) + ";\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("; error; Error deleting file a.txt: busy; log_test.cpp:"), std::string::npos);
    EXPECT_NE(text.find("; info; after restart; ;\n"), std::string::npos);
}

TEST_F(LogFolder, ConcurrentLinesNeverInterleave) {
    const fs::path file = dir_ / "2024-03-05.csv";
    log::InitLogs(file.string());
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string payload(200, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) log::info(payload);
            });
        }
    }
    int payloadLines = 0;
    for (const auto& l : lines(ReadFile(file))) {
        const auto start = l.find("; info; ");
        if (start == std::string::npos) continue;
        const std::string payload = l.substr(start + 8, 200);
        if (payload.find_first_not_of(payload[0]) != std::string::npos) continue;
        EXPECT_EQ(l.substr(start + 8 + 200), "; ;") << l;
        ++payloadLines;
    }
    EXPECT_EQ(payloadLines, kThreads * kLines);
}

TEST_F(LogFolder, PrunesToTheNewestSeven) {
    for (int keep : {9, 7}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
        std::vector<std::string> names;
        for (int i = 0; i < keep; ++i) {
            // Names in reverse of age, so that the order must come from the times.
            const std::string name = "2024-03-" + std::to_string(30 - i) + ".csv";
            std::ofstream(dir_ / name) << "x";
            fs::last_write_time(dir_ / name, base + std::chrono::hours(24 * i));
            names.push_back(name);
        }
        ASSERT_TRUE(log::DeleteOldLogs(dir_).has_value());
        const int removed = keep > 7 ? keep - 7 : 0;
        for (int i = 0; i < keep; ++i) {
            EXPECT_EQ(fs::exists(dir_ / names[i]), i >= removed) << names[i];
        }
    }
}

TEST_F(LogFolder, FolderIsAFileKeepsLoggingToStderr) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "logs") << "not a folder";
    ::testing::internal::CaptureStderr();
    log::InitLogs((dir_ / "logs" / "x.csv").string());
    log::info("still fine");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" error "), std::string::npos) << err;
    EXPECT_NE(err.find("still fine"), std::string::npos) << err;
    EXPECT_FALSE(fs::is_directory(dir_ / "logs"));
}
