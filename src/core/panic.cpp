// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/panic.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/stacktrace.hpp>

#include "morvik/core/log.hpp"

namespace morvik::core {
namespace {

std::function<void()>& finishStep() {
    static std::function<void()> finish;
    return finish;
}

std::string failureText() {
    const std::exception_ptr failure = std::current_exception();
    if (!failure) return "terminate called without an active exception";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The C++ runtime calls this where the failure was thrown, before any unwinding (no handler was
// found), so the stack below is still the failing one.
[[noreturn]] void onTerminate() {
    log::errorf("panic: {}", failureText());
    log::error("stacktrace from panic: \n" + CurrentStackTrace());
    if (auto& finish = finishStep()) finish();
    std::_Exit(0);
}

}  // namespace

void InstallPanicHandler(std::function<void()> finish) {
    finishStep() = std::move(finish);
    std::set_terminate(&onTerminate);
}

std::string CurrentStackTrace() {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
}

}  // namespace morvik::core
