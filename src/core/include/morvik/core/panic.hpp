// SPDX-License-Identifier: Apache-2.0
#pragma once

// The agent's last word on a failure that nothing handled.

#include <functional>
#include <string>

namespace morvik::core {

// From now on a failure that no code handles (an exception leaving the entry or a task, or any
// other call of std::terminate) is logged at error level as "panic: " and the failure, then
// "stacktrace from panic: ", a line break and the stack of the failing thread as it was when the
// failure happened; then `finish` runs and the process ends with exit code 0.
void InstallPanicHandler(std::function<void()> finish);

// The stack of the calling thread, one frame a line (function, source file and line where known).
std::string CurrentStackTrace();

}  // namespace morvik::core
