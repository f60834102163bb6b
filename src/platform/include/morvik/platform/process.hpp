// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvik/error.hpp"

namespace morvik::platform {

// What to run. The program is a path, or a bare name looked up on PATH. No shell is involved:
// every argument reaches the program exactly as given.
struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;          // without the program name itself
    std::optional<std::string> stdinData;   // written to the child's standard input, then closed;
                                            // without it the child reads /dev/null
    bool captureStdout = false;             // otherwise the child's standard output is /dev/null
    std::optional<std::string> workingDir;  // otherwise the caller's
};

struct ProcessOutcome {
    int exitCode = 0;        // the exit status; 128 + signal number when a signal ended the child
    std::string stdoutData;  // when captured
};

// A started child process. Wait() may be called once; Terminate() may be called from any thread
// at any time, also after the child ended (then it does nothing).
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> Start(const ProcessSpec& spec);
    virtual ~ChildProcess() = default;
    virtual Result<ProcessOutcome> Wait() = 0;
    virtual void Terminate() = 0;
    [[nodiscard]] virtual pid_t Pid() const = 0;
};

// Start and wait.
Result<ProcessOutcome> RunProcess(const ProcessSpec& spec);

// Ends every child process started through ChildProcess that is still running. For the program's
// end: a run whose stop was asked a moment ago (or that nobody could stop in time) must not outlive
// the program that started it.
void EndOwnProcesses();

#ifdef _WIN32
// Starts a program that is to outlive this one (an installer that replaces this program's files):
// outside the job of this program's children, which EndOwnProcesses and this program's end would
// end, and also out of a job this program runs in where that job allows it. Not waited for; it
// inherits no handle. Returns its process id.
Result<unsigned long> StartIndependentProcess(const std::string& program, const std::vector<std::string>& args);
#endif

// Full path of a program on PATH, like "where"; empty optional when not found.
std::optional<std::string> FindOnPath(const std::string& name);

}  // namespace morvik::platform
