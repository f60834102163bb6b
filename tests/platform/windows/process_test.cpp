// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/process.hpp"

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_command_line.hpp"
#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;
using morvik::testing::Wide;

// Checks how child processes are started, fed, awaited and ended, by running process_probe and
// job_probe from this suite's own folder and comparing their output and exit codes. probe builds
// the start description, which tests then adjust. RunProcess goes from start to outcome in one
// call, while the ChildProcess tests take Start, Wait, Terminate and destruction apart. Quoting is
// checked against the system parser, and the PATH search against copies of the probe. Text is
// UTF-8 at the platform interface and UTF-16 at the system calls.
std::string narrow(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The probe program, built beside this suite.
std::string probePath() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return narrow((std::filesystem::path(std::wstring(self, n)).parent_path() / L"process_probe.exe").wstring());
}

// The defaults are no input, captured output and no working folder of its own. The first argument
// selects what the probe does.
ProcessSpec probe(std::vector<std::string> args) {
    return ProcessSpec{.program = probePath(), .args = std::move(args), .stdinData = {}, .captureStdout = true, .workingDir = {}};
}

// Every argument survives the trip through one command line: what the system's own parser
// (CommandLineToArgvW, the rules the C runtime follows too) reads back is what went in.
TEST(WindowsCommandLine, QuotingTableRoundTripsThroughTheSystemParser) {
    // An argument as the caller gives it, and the exact text expected for it on the command line.
    struct Case {
        std::string arg;
        std::string quoted;
    };
    // Backslashes count as escapes only in front of a quote. In the row a\\"b the two backslashes
    // become four, and a fifth escapes the quote itself.
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},                    // no blank: backslashes stay as they are
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},        // before the closing quote they are doubled
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},            // and before an escaped quote
        {"\\\\server\\share", "\\\\server\\share"},
        {"-PASSWORD=p a\"ss\\", "\"-PASSWORD=p a\\\"ss\\\\\""},
        {"%PATH% & | < > ^", "\"%PATH% & | < > ^\""},
        {"Пароль ü", "\"Пароль ü\""},
    };
    // All arguments go into one line, so a wrongly closed quote in one would also spoil those
    // after it.
    std::vector<std::string> all;
    for (const auto& c : cases) {
        EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
        all.push_back(c.arg);
    }
    const std::wstring line = Wide(BuildCommandLine("C:\\Program Files\\Avest\\AvCmUt4.exe", all));
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // One more than the arguments, for the program name. It is asserted before the loop, which
    // reads argv[i + 1] without a further check.
    ASSERT_EQ(argc, static_cast<int>(all.size()) + 1);
    EXPECT_EQ(narrow(argv[0]), "C:\\Program Files\\Avest\\AvCmUt4.exe");
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), all[i]) << i;
    ::LocalFree(argv);
}

TEST(WindowsRunProcess, PassesEveryArgumentUnchanged) {
    // Picks text that a command shell or wildcard expansion would change, besides blanks, quotes,
    // an empty argument and a trailing backslash.
    const std::vector<std::string> args = {"a b", "&; %PATH% ^|", "'\"", "*", "", "trail\\", "x\\\"y", "%20ü Пароль"};
    auto spec = probe({"args"});
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    std::string expected;
    // The probe puts each argument in angle brackets, so an empty one still shows as <> and a
    // split or joined one changes the text.
    for (const auto& a : args) expected += "<" + a + ">";
    EXPECT_EQ(outcome->stdoutData, expected);
    EXPECT_EQ(outcome->exitCode, 0);
}

TEST(WindowsRunProcess, ReportsExitCodes) {
    // 70000 needs more than 16 bits: cut to 16 it would read 4464, and cut to 8 it would read 112.
    for (const int code : {0, 3, 255, 70000}) {
        auto outcome = RunProcess(probe({"exit", std::to_string(code)}));
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        EXPECT_EQ(outcome->exitCode, code);
    }
}

TEST(WindowsRunProcess, PipesLargeStdinThroughWithoutDeadlock) {
    // Far more than a pipe holds. The probe echoes while it reads, so input and output must move
    // at the same time: if the parent wrote everything first, the child would block on its full
    // output, stop reading, and both would wait forever.
    std::string input(8 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, which does not divide the probe's 65536-byte blocks, so
    // a lost or swapped block shows. It takes each value from 0 to 250, including the line-end
    // bytes that a text-mode conversion would alter.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 % 251);
    auto spec = probe({"cat"});
    spec.stdinData = input;
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->exitCode, 0);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 8 MiB of data.
    EXPECT_TRUE(outcome->stdoutData == input) << "got " << outcome->stdoutData.size() << " bytes";
}

TEST(WindowsRunProcess, ChildThatIgnoresItsInputAndUncapturedOutput) {
    auto spec = probe({"exit", "0"});
    // The child exits without reading, so most of this input can't be delivered. That must not
    // turn the run into an error.
    spec.stdinData = std::string(4 * 1024 * 1024, 'x');
    auto ignored = RunProcess(spec);
    ASSERT_TRUE(ignored.has_value()) << ignored.error().message();
    EXPECT_EQ(ignored->exitCode, 0);

    auto dropped = probe({"args", "x"});
    // The probe still prints <x>, but none of it may reach the outcome.
    dropped.captureStdout = false;
    auto outcome = RunProcess(dropped);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stdoutData, "");
    EXPECT_EQ(RunProcess(probe({"cat"}))->stdoutData, "");  // without input data the child reads nothing
}

TEST(WindowsRunProcess, RunsInTheGivenWorkingFolder) {
    TempDir dir;
    auto spec = probe({"cwd"});
    spec.workingDir = dir.path().string();
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // Asks whether both names lead to the same folder, since the child may report another spelling
    // of it, such as a long name for a short one.
    EXPECT_TRUE(std::filesystem::equivalent(outcome->stdoutData, dir.path())) << outcome->stdoutData;
}

TEST(WindowsRunProcess, StartFailuresAreErrors) {
    TempDir dir;
    const std::string notProgram = dir.write("plain.txt", "not a program").string();
    const std::string batch = dir.write("run.cmd", "@echo off\r\n").string();
    // Has the extension of a program but not the content, so a check of the name alone would let
    // it through.
    const std::string fakeExe = dir.write("fake.exe", "not a program").string();
    // In order: no name, a name to look up, an absolute path to nothing, and three existing files
    // that are not programs.
    for (const std::string& program : {std::string(), std::string("morvik-no-such-program-xyz"),
                                       dir.file("missing.exe").string(), notProgram, batch, fakeExe}) {
        auto spec = probe({});
        spec.program = program;
        EXPECT_FALSE(RunProcess(spec).has_value()) << "program '" << program << "' should not start";
    }
    // Here the program is valid, so the missing working folder is the only cause of failure.
    auto spec = probe({"exit", "0"});
    spec.workingDir = dir.file("nope").string();
    EXPECT_FALSE(RunProcess(spec).has_value());
}

TEST(WindowsChildProcess, InheritsOnlyItsStandardHandles) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE leaky = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);  // inheritable on purpose
    ASSERT_NE(leaky, nullptr);
    // An inherited handle has the same value in the child as in the parent, so the number is
    // enough for the probe to test whether the event came along.
    auto spec = probe({"inherited", std::to_string(reinterpret_cast<std::uintptr_t>(leaky))});
    spec.stdinData = "x";
    auto outcome = RunProcess(spec);
    ::CloseHandle(leaky);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->stdoutData, "closed");
}

TEST(WindowsChildProcess, TerminateEndsARunningChildFromAnotherThread) {
    auto child = ChildProcess::Start(probe({"sleep", "60000"}));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Declared after child, so it is joined before the child object it uses by reference is
    // destroyed. The short pause lets Wait begin first.
    std::jthread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (*child)->Terminate();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = (*child)->Wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exitCode, static_cast<int>(kTerminatedExitCode));
    // The bound is half of the child's 60 s sleep, so a child that merely slept to its end would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// At the program's end every child still running is ended, whoever waits for it.
TEST(WindowsChildProcess, EndOwnProcessesEndsEveryRunningChild) {
    // Already finished and waited for, but its object is still held when EndOwnProcesses runs, so
    // the call also meets a child that has nothing left to end.
    auto done = ChildProcess::Start(probe({"exit", "3"}));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_EQ((*done)->Wait()->exitCode, 3);
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (int i = 0; i < 2; ++i) {
        auto child = ChildProcess::Start(probe({"sleep", "60000"}));
        ASSERT_TRUE(child.has_value()) << child.error().message();
        running.push_back(std::move(*child));
    }
    // Sized before the threads start and not resized, so each thread can write its own element
    // without a lock. The -1 marks a wait that has stored nothing.
    std::vector<int> codes(running.size(), -1);
    {
        std::vector<std::jthread> waiters;
        for (std::size_t i = 0; i < running.size(); ++i) {
            // The index is captured by value because the loop changes it while the thread runs.
            waiters.emplace_back([&, i] { codes[i] = running[i]->Wait().value().exitCode; });
        }
        // Gives the waiting threads time to block in Wait, so that the call below has to wake
        // them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto started = std::chrono::steady_clock::now();
        EndOwnProcesses();
        waiters.clear();  // joins: each Wait has returned
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    const int terminated = static_cast<int>(kTerminatedExitCode);
    EXPECT_EQ(codes, (std::vector<int>{terminated, terminated}));
    // Children started afterwards run as before.
    auto later = RunProcess(probe({"exit", "5"}));
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_EQ(later->exitCode, 5);
}

TEST(WindowsChildProcess, TerminateAfterTheEndAndASecondWaitAreHarmless) {
    auto child = ChildProcess::Start(probe({"exit", "7"}));
    ASSERT_TRUE(child.has_value());
    auto outcome = (*child)->Wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exitCode, 7);
    (*child)->Terminate();
    (*child)->Terminate();
    // The outcome is handed out once: a second Wait returns an error and does not repeat the 7.
    EXPECT_FALSE((*child)->Wait().has_value());
}

TEST(WindowsChildProcess, DroppingAnUnwaitedChildEndsIt) {
    auto child = ChildProcess::Start(probe({"sleep", "60000"}));
    ASSERT_TRUE(child.has_value());
    const DWORD pid = static_cast<DWORD>((*child)->Pid());
    ASSERT_GT(pid, 0u);
    // Opened before the child is dropped: this handle keeps the process object available for the
    // check after the ChildProcess is gone.
    HANDLE watch = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    ASSERT_NE(watch, nullptr);
    // Resets the owning pointer inside the result, which destroys the ChildProcess.
    child->reset();
    // The zero timeout means the destructor itself has to wait for the end; merely requesting it
    // could leave the process running for a moment.
    EXPECT_EQ(::WaitForSingleObject(watch, 0), WAIT_OBJECT_0);  // already ended
    ::CloseHandle(watch);
}

// The job the children run in ends them when its last handle closes: the system closes it when the
// agent dies, so a utility run does not outlive a crashed agent.
TEST(WindowsChildProcess, ChildrenRunInAJobThatEndsThemWhenItCloses) {
    if (morvik::testing::UnderWine()) {
        GTEST_SKIP() << "Wine 8 answers zero limit flags for every job; ARunDoesNotOutliveACrashedAgent shows the effect";
    }
    const auto outcome = RunProcess(probe({"joblimits"}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->exitCode, 0);
    // The probe exits with 0 in this case too, and std::stoul would throw on the word.
    ASSERT_NE(outcome->stdoutData, "none");
    const unsigned long flags = std::stoul(outcome->stdoutData, nullptr, 16);
    EXPECT_NE(flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, 0u) << outcome->stdoutData;
}

// An agent that crashes during a run takes the run with it: job_probe starts a long sleep through
// ChildProcess and then ends abruptly; the sleep is ended by the system.
TEST(WindowsChildProcess, ARunDoesNotOutliveACrashedAgent) {
    TempDir dir;
    const std::filesystem::path pidFile = dir.file("pid");
    // The handles must be inheritable, as job_probe receives only their numeric values and uses
    // them directly.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ready = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
    HANDLE go = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(go, nullptr);
    const std::filesystem::path agent = std::filesystem::path(Wide(probePath())).parent_path() / L"job_probe.exe";
    // The arguments follow job_probe's order: id file, ready event, go event. The string is not
    // const because CreateProcessW may write to its command line buffer.
    std::wstring commandLine = L"\"" + agent.wstring() + L"\" \"" + pidFile.wstring() + L"\" " +
                               std::to_wstring(reinterpret_cast<std::uintptr_t>(ready)) + L" " +
                               std::to_wstring(reinterpret_cast<std::uintptr_t>(go));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Started outside this suite's own job, as the agent itself is.
    ASSERT_TRUE(::CreateProcessW(agent.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &info))
        << ::GetLastError();
    ::CloseHandle(info.hThread);
    // The order matters: WAIT_OBJECT_0 stands for the ready event, and the next value for a
    // job_probe that ended early. Without the process in the list, an early exit would be noticed
    // only after 60 s.
    const HANDLE waitFor[] = {ready, info.hProcess};
    const DWORD woke = ::WaitForMultipleObjects(2, waitFor, FALSE, 60000);
    // The lambda after the message is run only if the assertion fails, to fetch the exit code that
    // tells which step failed.
    ASSERT_EQ(woke, WAIT_OBJECT_0) << "job_probe did not start its child (exit code " << [&] {
        DWORD code = 0;
        ::GetExitCodeProcess(info.hProcess, &code);
        return code;
    }() << ")";
    // Complete by now, since job_probe closes the file before it sets the ready event.
    std::ifstream in(pidFile, std::ios::binary);
    DWORD pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0u);
    // Opened while job_probe still runs, so the id cannot yet belong to another process.
    HANDLE run = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(run, nullptr) << ::GetLastError();
    // The sleep has to be running before the crash; otherwise its end later would prove nothing.
    ASSERT_EQ(::WaitForSingleObject(run, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the run ended too early";
    ::SetEvent(go);
    EXPECT_EQ(::WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    // Waits less than the 60 s the child sleeps, so an end seen here is not the sleep running out.
    const bool ended = ::WaitForSingleObject(run, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "the run outlived the agent that started it";
    // Keeps a failed test from leaving the sleeping process behind.
    if (!ended) ::TerminateProcess(run, 1);
    ::CloseHandle(run);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(ready);
    ::CloseHandle(go);
}

// Provides a folder to put programs in and a PATH that a test may replace. The test framework
// builds a new fixture for each test, so neither carries over to the next.
class FindOnPathTest : public ::testing::Test {
protected:
    // Copies the real probe, so the file found is a working executable. Parent folders are created
    // first because a name such as "bin\\morvik-tool.exe" contains one.
    std::string program(const std::string& name) {
        const auto path = dir_.file(name);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(Wide(probePath()), path);
        return path.string();
    }
    TempDir dir_;
    ScopedEnv path_{"PATH"};
};

TEST_F(FindOnPathTest, FindsProgramsOnAbsolutePathEntriesOnly) {
    const std::string tool = program("bin\\morvik-tool.exe");
    dir_.write("bin\\morvik-batch.cmd", "@echo off\r\n");
    dir_.write("bin\\morvik-plain.txt", "data");
    // Five kinds of input in one value: a relative entry, an empty one between the two semicolons,
    // a folder that was not created, and last the right folder in quotes. The tool is found only
    // if the first three are passed over and the quotes are removed.
    path_.Set("relative\\dir;;" + dir_.file("empty").string() + ";\"" + dir_.file("bin").string() + "\"");

    EXPECT_EQ(FindOnPath("morvik-tool"), tool);
    EXPECT_EQ(FindOnPath("morvik-tool.exe"), tool);
    EXPECT_EQ(FindOnPath("morvik-batch"), std::nullopt);  // batch files are not run
    EXPECT_EQ(FindOnPath("morvik-plain.txt"), std::nullopt);
    EXPECT_EQ(FindOnPath("morvik-missing"), std::nullopt);
    EXPECT_EQ(FindOnPath(""), std::nullopt);
    EXPECT_EQ(FindOnPath("bin"), std::nullopt);
    EXPECT_EQ(FindOnPath(tool), tool);  // a path is checked, not looked up
    EXPECT_EQ(FindOnPath(dir_.file("bin\\morvik-plain.txt").string()), std::nullopt);
}

TEST_F(FindOnPathTest, IgnoresRelativeEntriesThatWouldPointIntoTheCurrentFolder) {
    program("morvik-here.exe");
    const auto cwd = std::filesystem::current_path();
    // Makes "." mean the folder that holds the program, so a search that followed relative entries
    // would find it.
    std::filesystem::current_path(dir_.path());
    path_.Set(".;here");
    auto found = FindOnPath("morvik-here");
    // Restored before the check and before the fixture goes away, as Windows does not remove a
    // folder that is a process's current one.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace morvik::platform
