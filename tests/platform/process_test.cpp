// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;

// Runs real child programs through RunProcess and ChildProcess and checks what comes back: exit
// codes, piped data, start errors and the ending of children. Many cases build their spec here:
// the script goes to /bin/sh -c, "sh" fills $0, and further arguments start at $1. Output is
// captured only where a case asks for it. ChildProcess cases go from Start to Wait, with Terminate
// or EndOwnProcesses called while another thread waits. The last cases give FindOnPath a PATH of
// their own.
ProcessSpec shell(const std::string& script, std::vector<std::string> args = {}) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script, "sh"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

struct ExitCase {
    const char* script;
    int expected;
};

TEST(RunProcess, ReportsExitCodesAndSignalsAs128PlusSignal) {
    // $$ is the shell's own pid, so the shell itself dies from the signal: SIGTERM is 15 and gives
    // 143, SIGKILL is 9 and gives 137.
    const ExitCase cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        auto outcome = RunProcess(shell(c.script));
        ASSERT_TRUE(outcome.has_value()) << c.script << ": " << outcome.error().message();
        EXPECT_EQ(outcome->exitCode, c.expected) << c.script;
    }
}

TEST(RunProcess, PassesEveryArgumentUnchangedWithoutAShell) {
    // Holds what a shell would split, expand or drop. The empty argument is the easiest to lose
    // and must come out as <>.
    const std::vector<std::string> args = {"a b", "&; $(id) `id`", "'\"", "*", "", "line\nbreak", "%20ü"};
    auto spec = shell(R"(for a in "$@"; do printf '<%s>' "$a"; done)", args);
    spec.captureStdout = true;
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    std::string expected;
    // The brackets mark where each argument starts and ends, so two merged ones cannot look right.
    for (const auto& a : args) expected += "<" + a + ">";
    EXPECT_EQ(outcome->stdoutData, expected);
}

TEST(RunProcess, PipesLargeStdinThroughWithoutDeadlock) {
    // Far beyond a pipe's buffer in both directions: writing all input before reading would hang.
    std::string input(8 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, a prime. A lost or swapped block of a usual buffer size
    // therefore shifts it and shows: 4096 leaves 80 when divided by 251.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 % 251);
    ProcessSpec spec{.program = "cat", .args = {}, .stdinData = input, .captureStdout = true, .workingDir = {}};
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->exitCode, 0);
    // Compared as a bool, so that a failure prints the size and not 8 MiB of data.
    EXPECT_TRUE(outcome->stdoutData == input) << "got " << outcome->stdoutData.size() << " bytes";
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
    // true exits without reading, and 4 MiB do not fit into a pipe's usual buffer, so the write is
    // cut off midway. That must count as a normal run with the child's own exit code.
    ProcessSpec spec{.program = "true",
                     .args = {},
                     .stdinData = std::string(4 * 1024 * 1024, 'x'),
                     .captureStdout = false,
                     .workingDir = {}};
    auto outcome = RunProcess(spec);  // SIGPIPE here would end the test process
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->exitCode, 0);
}

TEST(RunProcess, WithoutStdinDataTheChildReadsNothingAndUncapturedOutputIsDropped) {
    // cat returns only at the end of its input. If the child inherited the caller's stdin, it
    // could hang here or print something before "done".
    auto spec = shell("cat; echo done");
    spec.captureStdout = true;
    auto captured = RunProcess(spec);
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->stdoutData, "done\n");

    spec.captureStdout = false;
    auto dropped = RunProcess(spec);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->exitCode, 0);
    EXPECT_EQ(dropped->stdoutData, "");
}

TEST(RunProcess, RunsInTheGivenWorkingFolder) {
    TempDir dir;
    auto spec = shell("pwd -P");
    spec.captureStdout = true;
    spec.workingDir = dir.path().string();
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value());
    // pwd -P prints the path with links resolved, so the expected one is resolved too; the
    // temporary folder may itself lie behind a link.
    EXPECT_EQ(outcome->stdoutData, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, StartFailuresAreErrors) {
    TempDir dir;
    const std::string notExecutable = dir.write("plain.txt", "not a program");
    // The last entry names a good program, so only its missing working folder can stop it.
    const ProcessSpec cases[] = {
        {.program = "", .args = {}, .stdinData = {}, .captureStdout = false, .workingDir = {}},
        {.program = "morvik-no-such-program-xyz",
         .args = {},
         .stdinData = {},
         .captureStdout = false,
         .workingDir = {}},
        {.program = dir.file("missing"), .args = {}, .stdinData = {}, .captureStdout = false, .workingDir = {}},
        {.program = notExecutable, .args = {}, .stdinData = {}, .captureStdout = false, .workingDir = {}},
        {.program = "/bin/sh", .args = {}, .stdinData = {}, .captureStdout = false, .workingDir = dir.file("nope")},
    };
    for (const auto& spec : cases) {
        auto outcome = RunProcess(spec);
        // A failed start must come back as an error, not as an exit code such as the shell's 127,
        // which a program could also return by itself.
        EXPECT_FALSE(outcome.has_value()) << "program '" << spec.program << "' should not start";
    }
}

TEST(ChildProcess, LeaksNoDescriptorsIntoTheChild) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Numbers 0 to 2 are the standard streams, which the child has in any case, so they would
    // prove nothing.
    ASSERT_GE(leaky, 3);
    auto spec = shell("[ -e /proc/self/fd/" + std::to_string(leaky) + " ] && echo open || echo closed");
    spec.captureStdout = true;
    // Input and output are both piped here, so the check runs with descriptors set up in both
    // directions.
    spec.stdinData = "x";
    auto outcome = RunProcess(spec);
    ::close(leaky);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stdoutData, "closed\n");
}

TEST(ChildProcess, TerminateEndsARunningChildFromAnotherThread) {
    // exec puts sleep in the place of the shell, so the signal reaches sleep itself and no orphan
    // runs on.
    auto child = ChildProcess::Start(shell("exec sleep 60"));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // The pause lets Wait block first, so that Terminate has to work while another thread is
    // inside it.
    std::jthread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (*child)->Terminate();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = (*child)->Wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exitCode, 128 + SIGKILL);
    // Half of the child's 60 seconds: a Wait that simply sat out the sleep would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// At the program's end every child still running is ended, whoever waits for it; one that has
// already ended and been reaped is left alone.
TEST(ChildProcess, EndOwnProcessesEndsEveryRunningChild) {
    auto done = ChildProcess::Start(shell("exit 3"));
    ASSERT_TRUE(done.has_value());
    // Reaped before EndOwnProcesses is called. From here on the system may give its pid to another
    // process, which must not be hit.
    ASSERT_EQ((*done)->Wait()->exitCode, 3);
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (int i = 0; i < 2; ++i) {
        auto child = ChildProcess::Start(shell("exec sleep 60"));
        ASSERT_TRUE(child.has_value()) << child.error().message();
        running.push_back(std::move(*child));
    }
    // Has its full size before the threads start, so each waiter fills only its own slot. The -1
    // shows a slot that was never written.
    std::vector<int> codes(running.size(), -1);
    {
        std::vector<std::jthread> waiters;
        for (std::size_t i = 0; i < running.size(); ++i) {
            waiters.emplace_back([&, i] { codes[i] = running[i]->Wait().value().exitCode; });
        }
        // Gives both waiters time to block, so the children are ended while someone waits for
        // them.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto started = std::chrono::steady_clock::now();
        EndOwnProcesses();
        waiters.clear();  // joins: each Wait has returned
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    EXPECT_EQ(codes, (std::vector<int>{128 + SIGKILL, 128 + SIGKILL}));
}

TEST(ChildProcess, TerminateAfterTheEndAndASecondWaitAreHarmless) {
    auto child = ChildProcess::Start(shell("exit 7"));
    ASSERT_TRUE(child.has_value());
    auto outcome = (*child)->Wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->exitCode, 7);
    (*child)->Terminate();
    (*child)->Terminate();
    // The first Wait has collected the exit status and the system keeps it only once, so a second
    // one gets an error and not a repeated 7.
    EXPECT_FALSE((*child)->Wait().has_value());
}

TEST(ChildProcess, DroppingAnUnwaitedChildEndsAndReapsIt) {
    auto child = ChildProcess::Start(shell("exec sleep 60"));
    ASSERT_TRUE(child.has_value());
    // Noted beforehand, as the object is gone after the reset.
    const pid_t pid = (*child)->Pid();
    ASSERT_GT(pid, 0);
    child->reset();
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that was killed but
    // not reaped would still exist, and the call would return 0.
    EXPECT_EQ(::kill(pid, 0), -1);  // neither running nor a zombie
}

class FindOnPathTest : public ::testing::Test {
protected:
    // Sets mode 0700 on a small script. The tests only look the file up and never run it.
    std::string makeExecutable(const std::string& name) {
        auto path = dir_.write(name, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    TempDir dir_;
    ScopedEnv path_{"PATH"};
};

TEST_F(FindOnPathTest, FindsExecutablesOnAbsolutePathEntriesOnly) {
    const std::string tool = makeExecutable("bin/morvik-tool");
    const std::string plain = dir_.write("bin/morvik-plain", "data");
    // The entry that counts comes last, so the search has to pass over a relative folder, an empty
    // entry and a folder without the tool first.
    path_.Set("relative/dir::" + dir_.file("empty") + ":" + dir_.file("bin"));

    EXPECT_EQ(FindOnPath("morvik-tool"), tool);
    EXPECT_EQ(FindOnPath("morvik-plain"), std::nullopt);  // not executable
    EXPECT_EQ(FindOnPath("morvik-missing"), std::nullopt);
    EXPECT_EQ(FindOnPath(""), std::nullopt);
    EXPECT_EQ(FindOnPath("bin"), std::nullopt);  // folders are not programs
    EXPECT_EQ(FindOnPath(tool), tool);           // a path is checked, not looked up
    EXPECT_EQ(FindOnPath(plain), std::nullopt);
}

TEST_F(FindOnPathTest, IgnoresRelativeEntriesThatWouldPointIntoTheCurrentFolder) {
    // Placed in the folder itself, not in bin, so that it would be found if the current folder
    // were searched.
    makeExecutable("morvik-here");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Two ways to name the current folder: an empty entry before the colon and a dot after it.
    path_.Set(":.");
    auto found = FindOnPath("morvik-here");
    // Put back before the check, since the current folder belongs to the whole process and this
    // one is temporary.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace morvik::platform
