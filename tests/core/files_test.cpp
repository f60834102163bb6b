// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace morvik::core;
using morvik::testing::ReadFile;
using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;

namespace {

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
    // The exit status from pclose is dropped and a failed popen gives an empty string, so a caller
    // that needs to know whether the command succeeded must make success print something, as the
    // "&& echo intact" checks do.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Gives each test its own root folder, points LocalAppData at it and sends the log to a file
// inside it, so a test can check both the files made and the lines logged.
class AgentFolder : public ::testing::Test {
protected:
    void SetUp() override { morvik::log::InitLogs(logCapture_.string()); }
    // Runs before the members are destroyed, so the logger is turned away from the capture file
    // while its folder still exists.
    void TearDown() override { morvik::log::ResetToStderr(); }
    fs::path agentDir() const { return root_ / AgentFolderName(); }
    std::string logText() const { return ReadFile(logCapture_); }

    // The declaration order matters: root_ is built from tmp_, and the two members after it are
    // built from root_. They are destroyed in reverse, so tmp_ goes last.
    TempDir tmp_;
    const fs::path root_ = tmp_.path();
    const fs::path logCapture_ = root_ / "test-log.csv";
    ScopedEnv localAppData_{"LocalAppData", root_.string()};
};

// Noon UTC rather than midnight, so that the calendar date is still 5 March in zones up to almost
// twelve hours away on either side.
TimePoint march5() {
    return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{12};
}

}  // namespace

TEST_F(AgentFolder, PathsUnderLocalAppData) {
    // The clock is passed in as a function, which makes the dated Avest log name below
    // predictable.
    const auto paths = FilePathes::InitBasePathes([] { return march5(); });
    const std::string agent = agentDir().string();
    EXPECT_EQ(paths->GetSettingPath(), agent);
    EXPECT_EQ(paths->GetFileSettingsPath(), agent + "/auth.json");
    EXPECT_EQ(paths->GetLogPath(), agent + "/logs");
    EXPECT_EQ(paths->GetTempDir(), agent + "/temp");
    EXPECT_EQ(paths->GetFileUrlsForUpdateCertAbsPath(), agent + "/fileUrls.txt");
    EXPECT_EQ(paths->GetFileLogsAfterUpdateCertAbsPath(), agent + "/logUpdateUrls.txt");
    EXPECT_EQ(paths->GetFileAvestLogPath(), agent + "/logs/2024-03-05Avest.log");
    EXPECT_EQ(paths->GetAvCMUTPath(), "");
    paths->SetAvCMUTPath("/opt/avest/AvCmUt4.exe");
    EXPECT_EQ(paths->GetAvCMUTPath(), "/opt/avest/AvCmUt4.exe");
    // Nothing in this test creates the folder, so it must come from InitBasePathes itself.
    EXPECT_TRUE(fs::is_directory(paths->GetTempDir()));
}

TEST_F(AgentFolder, BaseFolderWithoutLocalAppData) {
    // An optional keeps an unset variable (nullopt) apart from one that is set but empty; the last
    // case expects both to lead to the same folder under HOME.
    struct Case {
        std::optional<std::string> xdgDataHome;
        std::optional<std::string> home;
        std::string expectedBase;
    };
    const std::string xdg = (root_ / "xdg").string();
    const std::string home = (root_ / "home").string();
    const Case cases[] = {
        {xdg, home, xdg},
        {std::nullopt, home, home + "/.local/share"},
        {std::string(""), home, home + "/.local/share"},
    };
    // The fixture has set this variable, and while it is set the agent folder lies under it, so
    // the other two variables would not be put to the test.
    localAppData_.Set(std::nullopt);
    for (const auto& c : cases) {
        const ScopedEnv xdgDataHome("XDG_DATA_HOME", c.xdgDataHome);
        const ScopedEnv homeEnv("HOME", c.home);
        const auto paths = FilePathes::InitBasePathes();
        EXPECT_EQ(paths->GetSettingPath(), c.expectedBase + "/" + AgentFolderName());
        EXPECT_TRUE(fs::is_directory(paths->GetTempDir()));
    }
}

TEST_F(AgentFolder, TempDirFallsBackAndIsNeverEmptied) {
    fs::create_directories(agentDir());
    // A plain file already has the name "temp", so a folder of that name cannot be created and the
    // fallback has to be used.
    std::ofstream(agentDir() / "temp") << "a file where the folder should be";
    const auto paths = FilePathes::InitBasePathes();
    EXPECT_EQ(paths->GetTempDir(), morvik::platform::SystemTempDir());
    // The fallback folder is shared with the whole system, so the process id keeps test runs going
    // on at the same time from touching each other's sentinel.
    const fs::path sentinel = fs::path(paths->GetTempDir()) / ("morvik-sentinel-" + std::to_string(::getpid()));
    std::ofstream(sentinel) << "x";
    // With the fallback in use this call must delete nothing, since the folder also holds files of
    // other programs; the sentinel stands for one of those.
    paths->DeleteTempFiles();
    EXPECT_TRUE(fs::exists(sentinel));
    fs::remove(sentinel);
    const std::string log = logText();
    // The match stops after "files.cpp:" so that the test does not depend on the line number
    // logged there.
    EXPECT_NE(log.find("; error; Error creating temp dir; files.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("; warning; Temp dir will be default: " + paths->GetTempDir() + "; "), std::string::npos);
    EXPECT_NE(log.find("; warning; Temp dir is default: " + paths->GetTempDir() + "; "), std::string::npos);
}

TEST_F(AgentFolder, DeleteTempFilesReportsWhatItCannotRemove) {
    const auto paths = FilePathes::InitBasePathes();
    const fs::path temp = paths->GetTempDir();
    std::ofstream(temp / "a.pdf") << "1";
    std::ofstream(temp / "b.p7s") << "2";
    // A folder with a file in it cannot be removed by a plain, non-recursive delete. It must
    // survive with its content, and its failure must not keep the two files beside it from being
    // deleted.
    fs::create_directories(temp / "sub");
    std::ofstream(temp / "sub" / "c") << "3";
    paths->DeleteTempFiles();
    EXPECT_FALSE(fs::exists(temp / "a.pdf"));
    EXPECT_FALSE(fs::exists(temp / "b.p7s"));
    EXPECT_TRUE(fs::exists(temp / "sub" / "c"));
    const std::string log = logText();
    EXPECT_NE(log.find("; info; Deleting temp files; ;"), std::string::npos);
    EXPECT_NE(log.find("; error; Error deleting file sub: "), std::string::npos) << log;
}

TEST_F(AgentFolder, UrlListIsSevenLinesAndStable) {
    const auto paths = FilePathes::InitBasePathes();
    ASSERT_TRUE(paths->CreateFileUrlsForUpdateCerts("pki.example").has_value());
    const std::string first = ReadFile(paths->GetFileUrlsForUpdateCertAbsPath());
    // The second call must replace the file and not append to it; appending would double the list
    // and break the comparison with the first text.
    ASSERT_TRUE(paths->CreateFileUrlsForUpdateCerts("pki.example").has_value());
    EXPECT_EQ(ReadFile(paths->GetFileUrlsForUpdateCertAbsPath()), first);
    // The last address has no newline after it, so the file holds seven lines but only six newline
    // characters.
    EXPECT_EQ(first,
              "https://pki.example/wp-content/uploads/certificates/pki/kuc.cer\n"
              "https://pki.example/wp-content/uploads/certificates/pki/ruc.cer\n"
              "https://pki.example/wp-content/uploads/certificates/pki/ruc_old.cer\n"
              "https://pki.example/wp-content/uploads/certificates/atrib-cert-ul.cer\n"
              "https://pki.example/wp-content/uploads/certificates/pki/kuc.crl\n"
              "https://pki.example/wp-content/uploads/certificates/pki/ruc.crl\n"
              "https://pki.example/wp-content/uploads/certificates/pki/cas_ruc.crl");
    EXPECT_NE(logText().find("; info; create file urls for update certs finished successfuly; ;"), std::string::npos);
}

TEST_F(AgentFolder, UrlListFailureIsLoggedAndReturned) {
    const auto paths = FilePathes::InitBasePathes();
    // Opening a folder for writing fails for root too, which a file without write permission would
    // not guarantee.
    fs::create_directories(paths->GetFileUrlsForUpdateCertAbsPath());  // a folder in the file's place
    EXPECT_FALSE(paths->CreateFileUrlsForUpdateCerts().has_value());
    EXPECT_NE(logText().find("; error; create file urls for update certs finished with error: open "),
              std::string::npos);
}

// Adds three log files of known age to the agent folder. With ages set by hand, the tests can tell
// a choice by time from a choice by name.
class LogsZip : public AgentFolder {
protected:
    void SetUp() override {
        // The base step comes first so that whatever InitBasePathes logs already goes to the
        // capture file.
        AgentFolder::SetUp();
        paths_ = FilePathes::InitBasePathes();
        logs_ = paths_->GetLogPath();
        fs::create_directories(logs_);
        // Three days back, so that anything a test adds later is newer than these files, which end
        // up 72, 71 and 70 hours old.
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(72);
        // Ages: 07 oldest, then 05, then 06 newest; name order differs on purpose.
        const char* names[] = {"2024-03-07.csv", "2024-03-05.csv", "2024-03-06.csv"};
        for (int i = 0; i < 3; ++i) {
            std::ofstream(logs_ / names[i]) << "content of " << names[i] << "\n" << std::string(1000, 'x');
            // The stream above is a temporary and is closed at the end of its statement. Setting
            // the time before that would be undone by the write.
            fs::last_write_time(logs_ / names[i], base + std::chrono::hours(i));
        }
    }
    // The -Z1 option prints bare member names, one per line in archive order, so the result shows
    // order as well as content.
    std::string listing(const std::string& zip) { return run("unzip -Z1 '" + zip + "'"); }

    std::shared_ptr<FilePathes> paths_;
    fs::path logs_;
};

TEST_F(LogsZip, NewestFilesOldestFirstUnderBareNames) {
    // Of the three files 05 and 06 are the newest two; they are picked by age and then stored with
    // the older one first.
    const LogsArchive archive = paths_->GetAllLogsInZip(2);
    ASSERT_TRUE(archive.result.has_value()) << archive.result.error().message();
    EXPECT_EQ(archive.path, (agentDir() / "logs.zip").string());
    EXPECT_EQ(listing(archive.path), "2024-03-05.csv\n2024-03-06.csv\n");
    EXPECT_EQ(run("unzip -p '" + archive.path + "' 2024-03-06.csv"), ReadFile(logs_ / "2024-03-06.csv"));
    // Every local and central header: Deflate, and zero date and time fields.
    const std::string bytes = ReadFile(archive.path);
    int headers = 0;
    // Looks at each "PK" in the raw bytes; the step of two moves past the pair just examined.
    for (std::size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; at += 2) {
        // ZIP fields are little-endian. The cast to unsigned char comes first because a plain char
        // of 0x80 or more may be negative and would spread its sign bits over the result.
        const auto u16 = [&](std::size_t off) {
            return static_cast<unsigned>(static_cast<unsigned char>(bytes[at + off])) |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[at + off + 1])) << 8U;
        };
        // In a local header the method is at offset 8, the time at 10 and the date at 12. The
        // central header has one more two-byte version field in front, so there each of them sits
        // two bytes later.
        if (bytes.compare(at, 4, "PK\3\4") == 0) {
            EXPECT_EQ(u16(8), 8U);
            EXPECT_EQ(u16(10), 0U);
            EXPECT_EQ(u16(12), 0U);
            ++headers;
        } else if (bytes.compare(at, 4, "PK\1\2") == 0) {
            EXPECT_EQ(u16(10), 8U);
            EXPECT_EQ(u16(12), 0U);
            EXPECT_EQ(u16(14), 0U);
            ++headers;
        }
    }
    // Two members with one local and one central header each make four. The end record also starts
    // with "PK" but matches neither signature.
    EXPECT_EQ(headers, 4);
    EXPECT_EQ(run("unzip -tqq '" + archive.path + "' && echo intact"), "intact\n");
}

TEST_F(LogsZip, OneFileAndMoreThanThereAre) {
    EXPECT_EQ(listing(paths_->GetAllLogsInZip(1).path), "2024-03-06.csv\n");
    // Asking for more files than exist is no error: the limit of 7 simply takes in all three.
    const LogsArchive all = paths_->GetAllLogsInZip(7);
    ASSERT_TRUE(all.result.has_value());
    EXPECT_EQ(listing(all.path), "2024-03-07.csv\n2024-03-05.csv\n2024-03-06.csv\n");
}

TEST_F(LogsZip, ZeroFilesGiveAValidEmptyArchive) {
    const LogsArchive archive = paths_->GetAllLogsInZip(0);
    ASSERT_TRUE(archive.result.has_value());
    // An archive without members consists only of the end-of-central-directory record, which is 22
    // bytes long when it has no comment.
    EXPECT_EQ(fs::file_size(archive.path), 22U);
    // A strict reader opens it and finds no member (Info-ZIP's unzip calls an empty archive a warning).
    EXPECT_EQ(run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                  "print(len(z.namelist()), z.testzip())' '" +
                  archive.path + "' 2>&1"),
              "0 None\n");
}

// Only plain files are logs: a folder, a link and a pipe in the logs folder never become members,
// not even when they are the newest entries.
TEST_F(LogsZip, OnlyRegularFilesAreArchived) {
    fs::create_directories(logs_ / "sub");
    std::ofstream(logs_ / "sub" / "inner.csv") << "inner";
    const std::string outside = tmp_.write("secret.txt", "not a log");
    fs::create_symlink(outside, logs_ / "link.csv");
    // Opening a pipe for reading normally blocks until a writer appears, so code that tried to
    // archive this entry could hang instead of failing.
    ASSERT_EQ(::mkfifo((logs_ / "pipe.csv").c_str(), 0600), 0);

    // The folder, link and pipe were made just now and are newer than the logs. Getting 06 for a
    // limit of 1 shows that they are left out before the limit is applied, not after.
    EXPECT_EQ(listing(paths_->GetAllLogsInZip(1).path), "2024-03-06.csv\n");
    const LogsArchive all = paths_->GetAllLogsInZip(7);
    ASSERT_TRUE(all.result.has_value()) << all.result.error().message();
    EXPECT_EQ(listing(all.path), "2024-03-07.csv\n2024-03-05.csv\n2024-03-06.csv\n");
}

// Takes from the calling thread only the capabilities that let root read any file, so that a test
// run as root (as CI runs) meets a file it may not read as every user does.
namespace {

bool dropReadAnyFileForThisThread() {
    // Version 3 of this interface spreads the capability bits over two 32-bit words, hence the
    // array of two; the pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first because capset replaces them as a whole; only the two bits
    // cleared below may change.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // The word is cap / 32 and the bit cap % 32: CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is
    // 2, so both are in data[0], under the masks 0x2 and 0x4.
    for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1U << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// A file that cannot be read ends the archive with that error; the members before it stay.
TEST_F(LogsZip, UnreadableFileIsTheError) {
    fs::permissions(logs_ / "2024-03-05.csv", fs::perms::none);
    LogsArchive archive;
    // Capabilities belong to a thread, so they are dropped in a short-lived one and the main
    // thread keeps its own for the rest of the run. The join makes archive ready to read.
    std::thread([&] {
        ASSERT_TRUE(dropReadAnyFileForThisThread());
        archive = paths_->GetAllLogsInZip(3);
    }).join();
    ASSERT_FALSE(archive.result.has_value());
    EXPECT_NE(archive.result.error().message().find("2024-03-05.csv: Permission denied"), std::string::npos)
        << archive.result.error().message();
    // Members are added oldest first: 07 is already stored when 05 fails, and 06 is never reached.
    EXPECT_EQ(listing(archive.path), "2024-03-07.csv\n");
    EXPECT_NE(logText().find("; error; Error getting all logs in zip: open "), std::string::npos);
}

TEST_F(LogsZip, MissingLogsFolderIsAnError) {
    fs::remove_all(logs_);
    const LogsArchive archive = paths_->GetAllLogsInZip(2);
    EXPECT_FALSE(archive.result.has_value());
    // The path is filled in even when the build fails.
    EXPECT_EQ(archive.path, (agentDir() / "logs.zip").string());
    EXPECT_NE(logText().find("; error; Error getting all logs in zip: list "), std::string::npos);
}

TEST_F(LogsZip, ConcurrentBuildsStayIntact) {
    // Sized before the threads start, so each writes only its own element and no lock is needed.
    std::vector<std::string> results(6);
    {
        // A jthread joins when it is destroyed, so the end of this block guarantees that all
        // results are written before they are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back([&, i] {
                // Even threads ask for two files and odd ones for three, so a build that picked up
                // another's output would show in its listing.
                auto bytes = paths_->GetAllLogsInZipBytes(i % 2 == 0 ? 2 : 3);
                // A failed build becomes an empty string, which unzip rejects below, so the
                // failure is reported from the main thread.
                results[static_cast<std::size_t>(i)] = bytes ? *bytes : "";
            });
        }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        const fs::path copy = root_ / ("copy" + std::to_string(i) + ".zip");
        std::ofstream(copy, std::ios::binary) << results[i];
        EXPECT_EQ(run("unzip -tqq '" + copy.string() + "' && echo intact"), "intact\n") << i;
        EXPECT_EQ(listing(copy.string()),
                  i % 2 == 0 ? "2024-03-05.csv\n2024-03-06.csv\n" : "2024-03-07.csv\n2024-03-05.csv\n2024-03-06.csv\n");
    }
}
