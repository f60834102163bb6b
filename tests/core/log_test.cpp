// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/log.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace morvik;
using morvik::testing::ReadFile;
using morvik::testing::ScopedTz;

namespace {

// Splits at newlines only: a final newline adds no empty entry, and a message that itself contains
// a newline gives two entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// dir_ does not exist when a test begins.
class LogFolder : public ::testing::Test {
protected:
    // Makes the logger leave its file before tmp_ is destroyed, and keeps one test's log target
    // from carrying over into the next.
    void TearDown() override { log::ResetToStderr(); }
    morvik::testing::TempDir tmp_;
    fs::path dir_ = tmp_.path() / "log";
};

// Sets a file's or folder's modification time (the C library of Windows cannot set a folder's).
void setModified(const fs::path& path, fs::file_time_type stamp) {
#ifdef _WIN32
    // Whole seconds, rounded down, on the Unix time scale.
    const auto unixSeconds =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::to_sys(stamp)).time_since_epoch().count();
    // FILETIME counts steps of 100 ns from the year 1601, which is 11,644,473,600 seconds before
    // 1970. Unix second 0 therefore becomes 116,444,736,000,000,000.
    const auto ticks = static_cast<unsigned long long>(unixSeconds + 11'644'473'600LL) * 10'000'000ULL;
    const FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFFULL), static_cast<DWORD>(ticks >> 32U)};
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; without it only files
    // could be stamped.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // A failed assertion leaves only this function, so the calling test goes on with the file's
    // old time.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &time)) << path;
    ::CloseHandle(h);
#else
    fs::last_write_time(path, stamp);
#endif
}

std::chrono::system_clock::time_point march5At140709Utc() {
    // 2024-03-05 11:07:09 UTC == 14:07:09 at +0300
    return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{11} + std::chrono::minutes{7} +
           std::chrono::seconds{9};
}

}  // namespace

TEST(LogFormat, LinesPerLevel) {
    // In a POSIX zone string the sign is reversed: "MSK-3" lies three hours east of UTC and is
    // printed as +0300.
    ScopedTz tz("MSK-3");
    const auto t = march5At140709Utc();
    struct Case {
        log::Level level;
        std::string line;
    };
    // The same path and line number go in for every level, yet only warning and error show them;
    // the others leave the place empty. The value 42 is outside the named levels and must still
    // give a complete line.
    const Case cases[] = {
        {log::Level::info, "2024-03-05 14:07:09 +0300 MS; info; hello; ;\n"},
        {log::Level::warning, "2024-03-05 14:07:09 +0300 MS; warning; hello; F.cpp:57;\n"},
        {log::Level::error, "2024-03-05 14:07:09 +0300 MS; error; hello; F.cpp:57;\n"},
        {log::Level::debug, "2024-03-05 14:07:09 +0300 MS; debug; hello; ;\n"},
        {log::Level::panic, "2024-03-05 14:07:09 +0300 MS; panic; hello; ;\n"},
        {log::Level::fatal, "2024-03-05 14:07:09 +0300 MS; fatal; hello; ;\n"},
        {static_cast<log::Level>(42), "2024-03-05 14:07:09 +0300 MS; unknown; hello; ;\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::FormatCsvLine(t, c.level, "hello", "/src/x/F.cpp", 57), c.line);
    }
}

TEST(LogFormat, PlaceOfOddPaths) {
    ScopedTz tz("UTC0");
    const auto t = march5At140709Utc();
    // The place is the last part of the path. An empty path becomes ".", a path of slashes only
    // becomes "/", and a trailing slash is ignored, so "a/b/" gives "b".
    EXPECT_EQ(log::FormatCsvLine(t, log::Level::error, "m", "", 1), "2024-03-05 11:07:09 +0000 MS; error; m; .:1;\n");
    EXPECT_EQ(log::FormatCsvLine(t, log::Level::error, "m", "///", 2),
              "2024-03-05 11:07:09 +0000 MS; error; m; /:2;\n");
    EXPECT_EQ(log::FormatCsvLine(t, log::Level::error, "m", "a/b/", 3),
              "2024-03-05 11:07:09 +0000 MS; error; m; b:3;\n");
}

TEST(LogFormat, NegativeOffset) {
    // Five hours west of UTC, so 11:07:09 becomes 06:07:09 and the offset is printed with a minus
    // sign.
    ScopedTz tz("EST5");
    EXPECT_EQ(log::FormatLogTime(march5At140709Utc()), "2024-03-05 06:07:09 -0500 MS");
}

TEST_F(LogFolder, HeaderOnlyWhenCreatedAndCallSitePlaces) {
    // Neither "log" nor "log/logs" exists yet, so InitLogs has to create both levels.
    const fs::path file = dir_ / "logs" / "2024-03-05.csv";
    log::InitLogs(file.string());
    // The arguments are joined with single spaces, and the semicolon inside the first is written
    // as it is, without quoting.
    log::info("first;", "part", 7, true);
    // Must stay directly above the warning call, because the expected place is worked out from
    // this line.
    const unsigned warnLine = __LINE__ + 1;
    log::warning("careful\nsecond line");
    log::errorf("Error deleting file {}: {}", "a.txt", "busy");
    log::ResetToStderr();
    // Opening the same file again stands for a restart of the program: it must append, and must
    // not write a second header.
    log::InitLogs(file.string());
    log::info("after restart");

    const auto all = lines(ReadFile(file));
    // Six lines: the header, the first info line, two for the warning with its newline, the error,
    // and the line after the restart.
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

// Both levels above error reach the file under their own words, whatever came before.
TEST_F(LogFolder, PanicAndFatalKeepTheirWords) {
    const fs::path file = dir_ / "2024-03-05.csv";
    log::InitLogs(file.string());
    // A real source location is passed in, but lines of these two levels still end with an empty
    // place.
    log::write(log::Level::panic, "first", std::source_location::current());
    log::write(log::Level::fatal, "second", std::source_location::current());
    log::write(log::Level::panic, "third", std::source_location::current());
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("; panic; first; ;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; fatal; second; ;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("; panic; third; ;\n"), std::string::npos) << text;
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
                // Each thread repeats a letter of its own 200 times, so a line mixed from two
                // threads would contain two different letters.
                const std::string payload(200, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) log::info(payload);
            });
        }
    }
    int payloadLines = 0;
    for (const auto& l : lines(ReadFile(file))) {
        const auto start = l.find("; info; ");
        if (start == std::string::npos) continue;
        // The 8 is the length of "; info; ", so the payload starts right after it.
        const std::string payload = l.substr(start + 8, 200);
        // A mixed payload is skipped here and not reported at once; it then shows up as a
        // shortfall in the final count, which must be 8 * 300 = 2400.
        if (payload.find_first_not_of(payload[0]) != std::string::npos) continue;
        EXPECT_EQ(l.substr(start + 8 + 200), "; ;") << l;
        ++payloadLines;
    }
    EXPECT_EQ(payloadLines, kThreads * kLines);
}

TEST_F(LogFolder, PrunesToTheNewestSeven) {
    enum Kind { File, EmptyFolder, FullFolder };
    struct Entry {
        std::string name;
        int age;  // in days, the larger the older; equal ages share one second
        Kind kind = File;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> removed;
        bool ok = true;
    };
    // Nine dated files whose names run against their ages, so that the order must come from the times.
    const auto nineDays = [](std::vector<Entry> extra = {}) {
        std::vector<Entry> out;
        for (int i = 0; i < 9; ++i) out.push_back({"2024-03-" + std::to_string(30 - i) + ".csv", 20 - i});
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    std::vector<Entry> sevenDays = nineDays();
    // Keeps days 30 to 24, which is exactly the limit, so nothing may be removed.
    sevenDays.resize(7);
    // Two of nine entries must go, or three of ten. Where times are equal the smaller name goes
    // first, so of x, y and z only z stays. In the last case the full folder is the oldest, so the
    // error comes before anything has been removed.
    const Case cases[] = {
        {"nine files", nineDays(), {"2024-03-30.csv", "2024-03-29.csv"}},
        {"seven files", sevenDays, {}},
        {"same second: name order",
         {{"c.csv", 5}, {"a.csv", 5}, {"e.csv", 5}, {"b.csv", 5}, {"d.csv", 5},
          {"f.csv", 5}, {"h.csv", 5}, {"g.csv", 5}, {"i.csv", 5}},
         {"a.csv", "b.csv"}},
        {"a tie at the cut",
         {{"z.csv", 9}, {"y.csv", 9}, {"x.csv", 9}, {"d1.csv", 1}, {"d2.csv", 1},
          {"d3.csv", 1}, {"d4.csv", 1}, {"d5.csv", 1}, {"d6.csv", 1}},
         {"x.csv", "y.csv"}},
        // The utility's dated log shares the folder and counts like any other entry.
        {"utility log, newest", nineDays({{"2024-03-30Avest.log", 0}}),
         {"2024-03-30.csv", "2024-03-29.csv", "2024-03-28.csv"}},
        {"utility log, oldest", nineDays({{"2024-03-01Avest.log", 30}}),
         {"2024-03-01Avest.log", "2024-03-30.csv", "2024-03-29.csv"}},
        {"empty sub-folder, oldest", nineDays({{"old", 30, EmptyFolder}}),
         {"old", "2024-03-30.csv", "2024-03-29.csv"}},
        // A folder with files in it cannot be removed: pruning stops there with the error.
        {"sub-folder with files, oldest", nineDays({{"old", 30, FullFolder}}), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Read once per case, so that entries of the same age are measured from the same moment.
        const auto now = fs::file_time_type::clock::now();
        for (const auto& e : c.entries) {
            const fs::path path = dir_ / e.name;
            if (e.kind == File) {
                std::ofstream(path) << "x";
            } else {
                fs::create_directories(path);
                // The inner file has to be there before the time is set, because adding an entry
                // to a folder renews the folder's own modification time.
                if (e.kind == FullFolder) std::ofstream(path / "inner.csv") << "x";
            }
            // Whole seconds, so that equal ages really tie.
            const auto stamp = std::chrono::floor<std::chrono::seconds>(now - std::chrono::hours(24 * e.age));
            setModified(path, stamp);
        }
        EXPECT_EQ(log::DeleteOldLogs(dir_).has_value(), c.ok);
        std::vector<std::string> removed;
        for (const auto& e : c.entries) {
            if (!fs::exists(dir_ / e.name)) removed.push_back(e.name);
        }
        std::vector<std::string> expected = c.removed;
        // The entries are listed in various orders and only the set of removed names matters, so
        // both sides are sorted before they are compared.
        std::sort(removed.begin(), removed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(removed, expected);
    }
}

// The one error line goes where the logger wrote until then; after it nothing is written at all,
// so later lines (which may name the user) never reach the terminal instead of the file.
TEST_F(LogFolder, UnusableFileLogsOneErrorThenNothing) {
    struct Case {
        const char* what;
        void (*arrange)(const fs::path& dir);
    };
    const Case cases[] = {
        {"the folder is a file", [](const fs::path& dir) { std::ofstream(dir / "logs") << "not a folder"; }},
        {"the file is a folder", [](const fs::path& dir) { fs::create_directories(dir / "logs" / "x.csv"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has left the logger silent, so it is put back on stderr; otherwise this
        // case's error line would have nowhere to appear.
        log::ResetToStderr();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.arrange(dir_);
        ::testing::internal::CaptureStderr();
        log::InitLogs((dir_ / "logs" / "x.csv").string());
        log::info("profile of the user");
        log::error("a later error");
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The spaces on both sides tell this line from the file format, where the level is
        // followed by a semicolon.
        EXPECT_NE(err.find(" error "), std::string::npos) << err;
        EXPECT_EQ(err.find("profile of the user"), std::string::npos) << err;
        EXPECT_EQ(err.find("a later error"), std::string::npos) << err;
        EXPECT_FALSE(fs::is_regular_file(dir_ / "logs" / "x.csv"));
    }
}

// A value of any size costs a line of a few KiB: it is cut on a character boundary and the cut
// says how long the value was. Values within the bound are written whole.
TEST_F(LogFolder, LongValuesAreCut) {
    const fs::path file = dir_ / "2024-03-05.csv";
    log::InitLogs(file.string());
    // 16 MiB, or 16,777,216 bytes, the number the cut note must show.
    const std::string huge(16U << 20U, 'x');
    // 4095 ASCII bytes, then a two-byte letter across the bound.
    const std::string cyrillic = std::string(log::kMaxValueBytes - 1, 'a') + "\u0436" + "tail";
    // Exactly at the bound, to show that the limit itself still counts as within it.
    const std::string exact(log::kMaxValueBytes, 'e');
    // The same value goes in as a joined argument, a format argument and an Error, since each of
    // these ways has to apply the bound.
    log::info("Unknown message:", huge);
    log::infof("WebSocket request --> {}", huge);
    log::error("failed:", Error(huge));
    log::info("name:", cyrillic);
    // A four-byte character whose last byte is the first beyond the bound: the cut steps back over
    // all of it, not one byte.
    const std::string emoji = std::string(log::kMaxValueBytes - 3, 'b') + "\U0001F600" + "tail";
    log::info("emoji:", emoji);
    log::info("exact:", exact);
    // Formats as "[7, 7, ...]", 9000 bytes in all, so a value that is not a string is measured by
    // its formatted text.
    log::info("number:", std::vector<int>(3000, 7));

    const auto all = lines(ReadFile(file));
    // A missing line is recorded as a failure and gives an empty string, so the remaining checks
    // still run. An ASSERT could not be used here, because it returns without a value.
    const auto lineWith = [&](std::string_view start) {
        for (const auto& l : all) {
            if (l.find(start) != std::string::npos) return l;
        }
        ADD_FAILURE() << "no line with " << start;
        return std::string();
    };
    const std::string cutHuge = std::string(log::kMaxValueBytes, 'x') + "\u2026 (16777216 bytes)";
    EXPECT_NE(lineWith("; info; Unknown message: ").find("Unknown message: " + cutHuge + "; ;"), std::string::npos);
    EXPECT_NE(lineWith("; info; WebSocket request --> ").find("--> " + cutHuge + "; ;"), std::string::npos);
    EXPECT_NE(lineWith("; error; failed: ").find("failed: " + cutHuge + "; log_test.cpp:"), std::string::npos);
    // The two-byte letter would fill bytes 4096 and 4097, so the cut falls before it, at 4095. The
    // note gives the full length: 4095 + 2 + 4 = 4101.
    const std::string cutCyrillic = std::string(log::kMaxValueBytes - 1, 'a') + "\u2026 (4101 bytes)";
    EXPECT_NE(lineWith("; info; name: ").find("name: " + cutCyrillic + "; ;"), std::string::npos);
    // The four-byte character starts at byte 4094 and ends at 4097, so the text stops after 4093
    // bytes. The total is again 4101: 4093 + 4 + 4.
    const std::string cutEmoji = std::string(log::kMaxValueBytes - 3, 'b') + "\u2026 (4101 bytes)";
    EXPECT_NE(lineWith("; info; emoji: ").find("emoji: " + cutEmoji + "; ;"), std::string::npos);
    EXPECT_NE(lineWith("; info; exact: ").find("exact: " + exact + "; ;"), std::string::npos);
    const std::string numbers = lineWith("; info; number: ");
    // The extra 100 bytes leave room for the time, level, label and cut note around the value.
    EXPECT_LT(numbers.size(), log::kMaxValueBytes + 100);
    const std::string note = fmt::format("\u2026 ({} bytes); ;", fmt::format("{}", std::vector<int>(3000, 7)).size());
    EXPECT_NE(numbers.find(note), std::string::npos) << numbers.substr(0, 80);
    // Seven values were logged, and 200 spare bytes for each cover the rest of its line and the
    // header. Uncut, the three huge values alone would take 48 MiB.
    EXPECT_LT(fs::file_size(file), 7 * (log::kMaxValueBytes + 200));
}
