// SPDX-License-Identifier: Apache-2.0
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;

namespace {

struct AgentRun {
    int exitCode;
    std::string err;
};

// Runs the real agent binary with a private LocalAppData.
AgentRun runAgent(const fs::path& appData, const std::string& args) {
    // Lies directly in the data folder, so capturing the error output does not itself create the
    // agent folder whose absence one test checks.
    const fs::path errFile = appData / "stderr.txt";
    // Without a display the window cannot open, so the agent finishes right after start-up.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY LocalAppData='" + appData.string() +
                                "' XDG_RUNTIME_DIR='" + appData.string() + "' " MORVIK_BINARY " " + args + " 2>'" +
                                errFile.string() + "' </dev/null";
    // The arguments reach the shell as they are, so a test must quote a value with spaces itself:
    // ' localhost:1 ' arrives as one argument with its spaces intact. The call waits for the
    // agent, so the error file is complete when it is read.
    const int status = std::system(command.c_str());
    // Anything but a normal exit becomes -1, which matches no exit code expected here.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, morvik::testing::ReadFile(errFile)};
}

class AgentBinary : public ::testing::Test {
protected:
    fs::path agent() const { return dir_ / MORVIK_AGENT_FOLDER; }
    morvik::testing::TempDir tmp_;
    // Initialised from tmp_, so it must stay declared after it.
    const fs::path dir_ = tmp_.path();
};

std::string todaysLog(const fs::path& logs) {
    // Returns the first entry the iteration yields, whatever its name, so it suits a folder
    // holding a single log. An empty folder gives an empty string.
    for (const auto& e : fs::directory_iterator(logs)) return morvik::testing::ReadFile(e.path());
    return {};
}

}  // namespace

TEST_F(AgentBinary, StartsAssemblesTheCoreAndLogs) {
    // Without a display the core is assembled and logs, then the window cannot start: that is an
    // error the program says and ends on.
    const AgentRun run = runAgent(dir_, "-noSSL -hst ' localhost:1 ' -mode fake");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("cannot start GTK: no display"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_directory(agent() / "temp"));
    EXPECT_TRUE(fs::exists(agent() / "fileUrls.txt"));
    const std::string log = todaysLog(agent() / "logs");
    EXPECT_EQ(log.rfind("time; level; message; place; \n", 0), 0U) << log;
    EXPECT_NE(log.find("; info; Starting Zarvo v2 agent ver: 6.7.1085; ;\n"), std::string::npos) << log;
    EXPECT_NE(log.find("; info; Program finish; ;\n"), std::string::npos) << log;
}

TEST_F(AgentBinary, FlagsReachTheCore) {
    struct Case {
        std::string args;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::vector<Case> cases = {
        {"-noSSL -hst ' localhost:1 ' -mode fake",
         {"Service host localhost:1 (http, ws), agent host name ", "Checking versions of soft...", " 1.2.3}"},
         {"avcmut path not found"}},
        {"-hst svc.example:9 -agentHstName desk-7",
         {"Service host svc.example:9 (https, wss), agent host name desk-7", "avcmut path not found",
          " cant get avest version}"},
         {" 1.2.3}"}},
        {"-mode ' keyless ' -agentHstName 'front desk'",
         {"Service host " MORVIK_DEFAULT_HOST " (https, wss), agent host name front desk", " 1.2.3}"},
         {"avcmut path not found"}},
        {"-mode Fake", {"avcmut path not found"}, {" 1.2.3}"}},
    };
    for (const auto& c : cases) {
        morvik::testing::TempDir dir;
        const AgentRun run = runAgent(dir.path(), c.args);
        ASSERT_EQ(run.exitCode, 1) << c.args << "\n" << run.err;  // no display: see above
        const std::string log = todaysLog(dir.path() / MORVIK_AGENT_FOLDER / "logs");
        for (const auto& text : c.logged)
            EXPECT_NE(log.find(text), std::string::npos) << c.args << ": " << text << "\n" << log;
        for (const auto& text : c.notLogged) EXPECT_EQ(log.find(text), std::string::npos) << c.args << ": " << text;
    }
}

TEST_F(AgentBinary, BadFlagsPrintUsageAndExitTwoBeforeCreatingFiles) {
    const AgentRun bad = runAgent(dir_, "-bogus");
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("Usage of "), std::string::npos);
    EXPECT_FALSE(fs::exists(agent()));

    const AgentRun help = runAgent(dir_, "-help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.err.find("  -hst string\n    \tзадать хост (default \"" MORVIK_DEFAULT_HOST "\")"),
              std::string::npos)
        << help.err;
    // Both runs share one data folder, so this also confirms that the help request created
    // nothing.
    EXPECT_FALSE(fs::exists(agent()));
}
