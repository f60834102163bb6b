// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/panic.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvik/platform/process.hpp"
#include "morvik/testing/support.hpp"

namespace {

using ::testing::HasSubstr;

// A failure nobody handles: the panic line, the failing thread's stack from where it failed (the
// probe's own function, with its source file), the finish step, and exit code 0.
TEST(PanicHandler, LogsTheFailureAndTheStackOfTheFailingThread) {
    // The probe runs as a process of its own because the panic ends it. "thread" makes it fail on
    // a std::thread; "main" matches no special argument and so takes the main-thread branch.
    for (const std::string where : {"main", "thread"}) {
        SCOPED_TRACE(where);
        morvik::testing::TempDir dir;
        const std::string logFile = dir.file("log.csv");
        morvik::platform::ProcessSpec spec;
        spec.program = MORVIK_PANIC_PROBE;
        spec.args = {logFile, where};
        auto outcome = morvik::platform::RunProcess(spec);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
        // Exit code 0 can only come from the panic path: the probe itself returns 2 without a log
        // path and 5 if it ran to its end.
        EXPECT_EQ(outcome->exitCode, 0);

        const std::string log = morvik::testing::ReadFile(logFile);
        const auto panic = log.find("; error; panic: boom; panic.cpp:");
        const auto trace = log.find("; error; stacktrace from panic: \n");
        const auto finish = log.find("; info; Program finish; ;\n");
        // These stop the pass early because substr below throws when its start is npos.
        ASSERT_NE(panic, std::string::npos) << log;
        ASSERT_NE(trace, std::string::npos) << log;
        ASSERT_NE(finish, std::string::npos) << log;
        EXPECT_LT(panic, trace);
        EXPECT_LT(trace, finish);
        // Cut at the finish line, so that the matches below come from the stack trace alone.
        const std::string stack = log.substr(trace, finish - trace);
        EXPECT_THAT(stack, HasSubstr("failDeepInside")) << stack;
        EXPECT_THAT(stack, HasSubstr("panic_probe.cpp:")) << stack;
    }
}

TEST(PanicHandler, CurrentStackTraceNamesTheCaller) {
    EXPECT_THAT(morvik::core::CurrentStackTrace(), HasSubstr("panic_test.cpp:"));
}

}  // namespace
