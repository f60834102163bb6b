// SPDX-License-Identifier: Apache-2.0
// The utility provider's runs of AvCmUt4.exe as any platform sees them, against the stand-in
// (avcmut4_standin.cpp): command lines, exit codes, logs, time limits, cancellation and turns.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/crypto/avcmut4.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::crypto {
namespace {

namespace fs = std::filesystem;
using morvik::testing::LogCapture;
using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// u8string() gives UTF-8 on every platform, whereas string() would use the code page on Windows.
std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The way back from utf8(): a path made from a plain string would be read in the code page on
// Windows.
fs::path pathOf(const std::string& utf8Text) {
    return fs::path(std::u8string(utf8Text.begin(), utf8Text.end()));
}

// Binary mode keeps line endings as written. A file that cannot be opened reads as empty text.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder of the stand-in, built beside this suite.
fs::path standInFolder() {
#ifdef _WIN32
    // The call returns the length without the terminator, so exactly n characters are taken.
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, n)).parent_path() / "standin";
#else
    return fs::read_symlink("/proc/self/exe").parent_path() / "standin";
#endif
}

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class UtilityRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "temp");
        path_.Set(utf8(standInFolder()));
        registry_.Set(file("no-registry.reg"));  // where the registry is a file: none, so PATH is searched
        // Settings inherited from the calling environment would change exit codes or timings, so
        // they are cleared.
        for (auto* unset : {&exit_, &milliseconds_, &record_, &trace_}) unset->Set(std::nullopt);
    }

    std::string file(const std::string& name) const { return utf8(dir_.path() / pathOf(name)); }

    std::unique_ptr<AvCmUt4> provider(std::chrono::milliseconds runLimit = kDefaultUtilityRunLimit) {
        AvCmUt4Options options;
        options.runLimit = runLimit;
        options.bringToFrontStep = 10ms;
        // Always fails, so no window on the desktop is touched while the tests run.
        options.activate = [](pid_t pid) -> VoidResult { return fail(fmt::format("no window with pid {} found", pid)); };
        auto made = NewAvCmUt4(file("fileUrls.txt"), file("logUpdateUrls.txt"), file("temp"), std::move(options));
        EXPECT_EQ(pathOf(made->AvcmutPathExe()), standInFolder() / "AvCmUt4.exe");
        return made;
    }

    // The argument lists of the stand-in's runs since record() was called.
    void record() { record_.Set(file("record.txt")); }
    // Each argument is a line starting with "> " and an empty line ends a run. An empty argument
    // is therefore the line "> " and is kept as "", while the end of a run opens a new list. The
    // text "> a", "> ", "" gives {a, ""} and an unfinished list, which is dropped at the end. A
    // missing file gives no runs.
    std::vector<std::vector<std::string>> recorded() const {
        std::vector<std::vector<std::string>> runs(1);
        std::istringstream lines(readAll(pathOf(file("record.txt"))));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) {
                runs.emplace_back();
            } else {
                runs.back().push_back(line.substr(2));  // after "> "
            }
        }
        runs.pop_back();  // after the last empty line
        return runs;
    }

    TempDir dir_;
    ScopedEnv path_{"PATH"};
    ScopedEnv registry_{"MORVIK_MACHINE_REGISTRY"};
    ScopedEnv exit_{"AVCMUT4_STANDIN_EXIT"};
    ScopedEnv milliseconds_{"AVCMUT4_STANDIN_MS"};
    ScopedEnv record_{"AVCMUT4_STANDIN_RECORD"};
    ScopedEnv trace_{"AVCMUT4_STANDIN_TRACE"};
};

// Every argument reaches the utility as it was, whatever it holds.
TEST_F(UtilityRunTest, ArgumentsArriveUnchanged) {
    auto p = provider();
    record();
    const std::string document = file("папка с пробелами/документ \"1\".txt");
    const std::string signature = file("out dir\\\\sig.p7s");
    const std::string password = "pa ss\"word\\\\ \\\" end\\";
    ASSERT_TRUE(p->SignDocument({}, document, signature, file("sign.log"), "0AFF", password).ok());
    EXPECT_EQ(p->CheckKey({}, document, signature, "0AFF", "").answer, KeyCheckAnswer::Ok);
    ASSERT_TRUE(p->SignVerify({}, document, signature, file("verify.log")).ok());
    ASSERT_TRUE(p->UpdateCerts({}).ok());
    const auto runs = recorded();
    // ASSERT, since the lines below index the runs.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_THAT(runs[0], ElementsAreArray(SignArguments(document, signature, "0AFF", password, file("sign.log"))));
    // An empty password is an empty argument, not a missing one.
    EXPECT_THAT(runs[1], ElementsAreArray(CheckArguments(document, signature, "0AFF", "")));
    EXPECT_THAT(runs[2], ElementsAreArray(VerifyArguments(document, signature, file("verify.log"))));
    // The temporary log's name is not known beforehand, so only its folder is compared.
    ASSERT_EQ(runs[3].size(), 4u);
    EXPECT_THAT(runs[3][1], file("fileUrls.txt"));
    EXPECT_THAT(runs[3][3], ::testing::StartsWith(file("temp")));
}

struct CheckCase {
    int exitCode;
    KeyCheckAnswer answer;
};

// Code 3 has no meaning of its own for a key check, so it falls to the general Failed.
TEST_F(UtilityRunTest, KeyCheckAnswersByExitCode) {
    const CheckCase cases[] = {
        {0, KeyCheckAnswer::Ok},
        {8, KeyCheckAnswer::WrongPassword},
        {29, KeyCheckAnswer::CarrierMissing},
        {3, KeyCheckAnswer::Failed},
    };
    auto p = provider();
    for (const auto& c : cases) {
        // One provider serves all the rows, so the changed variable has to reach each new process.
        exit_.Set(std::to_string(c.exitCode));
        EXPECT_EQ(p->CheckKey({}, "in", "out", "00", "pw").answer, c.answer) << c.exitCode;
    }
}

struct ExitCase {
    int exitCode;
    int statusCode;  // 0: success
};

// The utility's exit code and its Windows-1251 log, decoded, are what a verification returns.
TEST_F(UtilityRunTest, ExitCodesAndTheLogOfAVerification) {
    const ExitCase cases[] = {{0, 0}, {2, 60000}, {17, 60017}, {20, 60000}, {23, 60023}, {255, 60000}};
    auto p = provider();
    for (const auto& c : cases) {
        exit_.Set(std::to_string(c.exitCode));
        const auto result = p->SignVerify({}, "d", "s", file("v.log"));
        // The log comes back beside the error as well as on success, so a caller can show it in
        // both cases.
        EXPECT_EQ(result.value, "Команда: -F\nКод завершения: " + std::to_string(c.exitCode) + "\n") << c.exitCode;
        if (c.statusCode == 0) {
            EXPECT_TRUE(result.ok()) << c.exitCode;
        } else {
            ASSERT_FALSE(result.ok()) << c.exitCode;
            // Checked for null first, as the status code is read through this pointer.
            ASSERT_NE(result.error->AsCPError(), nullptr) << c.exitCode;
            EXPECT_EQ(result.error->AsCPError()->StatusCode, c.statusCode) << c.exitCode;
        }
    }
}

TEST_F(UtilityRunTest, RefreshReadsItsTemporaryLogAndRemovesIt) {
    auto p = provider();
    exit_.Set("26");
    const auto refreshed = p->UpdateCerts({});
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error->AsCPError()->StatusCode, 60026);
    EXPECT_EQ(refreshed.value, "Команда: -CDP\nКод завершения: 26\n");
    // The temporary log must be gone even though the run failed.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "temp"));
}

TEST_F(UtilityRunTest, ARunOverItsTimeLimitIsEnded) {
    milliseconds_.Set("60000");
    auto p = provider(300ms);
    const auto started = std::chrono::steady_clock::now();
    const auto check = p->CheckKey({}, "in", "out", "00", "pw");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // A run cut short says nothing about the key, so the answer is NotChecked rather than Failed.
    EXPECT_EQ(check.answer, KeyCheckAnswer::NotChecked);
    ASSERT_TRUE(check.error);
    EXPECT_THAT(check.error->message(), HasSubstr("took longer than"));
    EXPECT_EQ(p->RunningUtilities(), 0u);
}

TEST_F(UtilityRunTest, CancellationEndsTheRunningUtility) {
    milliseconds_.Set("60000");
    auto p = provider();
    std::stop_source connection;
    LogCapture capture;
    std::jthread canceller([&] {
        // SignDocument() blocks the main thread, so the stop comes from a second one, and only
        // once the process is running; an earlier request would test cancellation before the start
        // instead.
        ASSERT_TRUE(eventually([&] { return p->RunningUtilities() == 1; }));
        connection.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = p->SignDocument(connection.get_token(), "in", "out", file("log"), "00", "pw");
    // Joined before the checks, so the other thread has finished with the provider and the stop
    // source.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result.ok());
    // An ended run is reported like exit code 1, that is 60001.
    EXPECT_EQ(result.error->AsCPError()->StatusCode, 60001);
    EXPECT_EQ(capture.Count("Canceling sign document"), 1);
    EXPECT_EQ(p->RunningUtilities(), 0u);
}

TEST_F(UtilityRunTest, StopSignEndsTheRunningSignature) {
    milliseconds_.Set("60000");
    auto p = provider();
    LogCapture capture;
    std::jthread stopper([&] {
        // Both conditions are needed: the signature must be marked as started and its process must
        // exist, so that StopSign() has something to end.
        ASSERT_TRUE(eventually([&] { return p->IsStartSign() && p->RunningUtilities() == 1; }));
        EXPECT_TRUE(p->StopSign().has_value());
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = p->SignDocument({}, "in", "out", file("log"), "00", "pw");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->AsCPError()->StatusCode, 60001);
    EXPECT_EQ(capture.Count("Trying to stop sign"), 1);
    EXPECT_EQ(p->RunningUtilities(), 0u);
}

// A command that waits for its turn behind a long refresh ends with its own stop, at once: the
// refresh goes on, and the cancelled signature never starts the utility.
TEST_F(UtilityRunTest, AStopEndsTheWaitForTheTurn) {
    milliseconds_.Set("60000");
    auto p = provider();
    std::stop_source refresh;
    std::jthread refreshing([&] { p->UpdateCerts(refresh.get_token()); });
    ASSERT_TRUE(eventually([&] { return p->MutexLocked() && p->RunningUtilities() == 1; }));

    for (const bool signature : {true, false}) {
        SCOPED_TRACE(signature ? "signature" : "verification");
        std::stop_source command;
        auto waiting = std::async(std::launch::async, [&] {
            return signature ? p->SignDocument(command.get_token(), "in", "out", file("log"), "00", "pw")
                             : p->SignVerify(command.get_token(), "d", "s", file("log"));
        });
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it waits for its turn";
        command.request_stop();
        if (waiting.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the stop did not end the wait";
            refresh.request_stop();
        }
        const auto result = waiting.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error->AsCPError()->StatusCode, 60001);
        EXPECT_EQ(p->RunningUtilities(), 1u) << "only the refresh runs";
    }
    refresh.request_stop();
    refreshing.join();
    EXPECT_FALSE(p->MutexLocked());
}

// The warm-up runs the utility at most once per quarter of an hour.
TEST_F(UtilityRunTest, WarmUpAtMostOncePerQuarterHour) {
    // Set before the provider is made, so a run during its creation would be counted as well.
    record();
    auto now = std::chrono::system_clock::now();
    AvCmUt4Options options;
    // The clock reads the local variable by reference, so the test moves time by changing it and
    // never waits.
    options.clock = [&] { return now; };
    auto p = NewAvCmUt4(file("fileUrls.txt"), "", file("temp"), std::move(options));
    p->PrepareAvCmUt4();
    p->PrepareAvCmUt4();
    // The second call falls at the same instant as the first and must not start the utility.
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_THAT(recorded()[0], ElementsAreArray(WarmUpArguments()));
    // One second past the quarter of an hour, clear of the exact boundary.
    now += 15min + 1s;
    p->PrepareAvCmUt4();
    EXPECT_EQ(recorded().size(), 2u);
}

// A signature, a verification and a refresh asked for at once run one after the other.
TEST_F(UtilityRunTest, RunsHoldingTheLockTakeTurns) {
    // Each run lasts long enough for the others to be waiting, so overlapping runs would show in
    // the trace.
    milliseconds_.Set("300");
    trace_.Set(file("trace"));
    auto p = provider();
    std::jthread first([&] { p->SignDocument({}, "in", "out", file("log1"), "00", "pw"); });
    // The other two start only once the first holds the lock, so they are sure to ask while it is
    // taken.
    ASSERT_TRUE(eventually([&] { return p->MutexLocked(); }));
    std::jthread second([&] { p->SignVerify({}, "d", "s", file("log2")); });
    std::jthread third([&] { p->UpdateCerts({}); });
    first.join();
    second.join();
    third.join();
    // Whichever of the waiting runs goes next, each start is followed by its own end; an overlap
    // would put two starts in a row.
    EXPECT_EQ(readAll(pathOf(file("trace"))), "start\nend\nstart\nend\nstart\nend\n");
    EXPECT_EQ(p->RunningUtilities(), 0u);
}

}  // namespace
}  // namespace morvik::crypto
