// SPDX-License-Identifier: Apache-2.0
#include "agent_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "morvik/core/clock.hpp"
#include "morvik/core/log.hpp"

namespace morvik::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// mkdtemp writes the real name over the XXXXXX, so the buffer has to be writable and is returned
// only after the call.
fs::path makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "morvik-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Copies the value, because the constructor's later setenv may invalidate the pointer getenv gave.
// An unset variable stays distinct from an empty one, which the destructor relies on.
std::optional<std::string> getenvOpt(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

service::InitLibStruct assemble(const AgentHarness::Options& options) {
    service::InitLibOptions init;
    init.auth.dial = service::WsDialOptions{};
    init.auth.dial.resolve = options.resolve;
    init.auth.dial.idleTimeout = options.idleTimeout;
    init.auth.dial.writeTimeout = options.writeTimeout;
    init.auth.limiter = &UnlimitedConnects();
    init.controller.provider = options.provider;
    init.controller.maxCommandsInFlight = options.maxCommandsInFlight;
    init.controller.startThread = options.startThread;
    return service::InitLib(options.version, options.host, "tester@agent", true, options.mode, std::move(init));
}

}  // namespace

// One bucket for the whole process: assemble hands out its address, and a function static outlives
// each harness that holds it.
service::TokenBucket& UnlimitedConnects() {
    static service::TokenBucket bucket(1e9, 1e9);
    return bucket;
}

// The old LocalAppData has to be read before the lambda overwrites it, and the lambda needs root_.
// Members are initialized in declaration order, so the class must declare root_ and
// oldLocalAppData_ ahead of lib_.
AgentHarness::AgentHarness(Options options)
    : root_(makeRoot()), oldLocalAppData_(getenvOpt("LocalAppData")), lib_([&] {
          ::setenv("LocalAppData", root_.c_str(), 1);
          return assemble(options);
      }()) {
    // Started last, since drain() uses lib_, the mutex and the status list as soon as it runs.
    drainer_ = std::thread([this] { drain(); });
}

AgentHarness::~AgentHarness() {
    (void)lib_.Disconnect();
    // A task that outlives its connection fails the test instead of hanging it: what it still uses
    // is left behind (the listening task's future, the controller), never waited for.
    bool settled = true;
    // The future is invalid if listening never began or WaitListenEnd already took its result;
    // waiting on it then would be undefined.
    if (listening_.valid() && listening_.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "StartListen has not returned 20 s after Disconnect";
        new std::future<service::StatusOutcome>(std::move(listening_));  // its destructor would wait
        settled = false;
    }
    if (!WaitCommandsSettled(20s)) {
        ADD_FAILURE() << lib_.Controller->RunningCommands() << " command task(s) still run 20 s after Disconnect";
        settled = false;
    }
    {
        // The drainer is stopped only after both waits, so statuses sent during shutdown are still
        // collected.
        std::lock_guard lock(mu_);
        stopDraining_ = true;
    }
    drainer_.join();
    if (settled) {
        // Released here because lib_ itself is destroyed only after this body, when the folder is
        // already gone.
        lib_.Controller.reset();
    } else {
        new std::shared_ptr<service::Controller>(std::move(lib_.Controller));  // its destructor would wait
    }
    log::ResetToStderr();
    if (oldLocalAppData_) {
        ::setenv("LocalAppData", oldLocalAppData_->c_str(), 1);
    } else {
        ::unsetenv("LocalAppData");
    }
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void AgentHarness::drain() {
    auto& channel = *lib_.Channels.ThreadListenWSocketFrom;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopDraining_) return;
        }
        // Received without the mutex, so readers of the statuses aren't held up. The 20 ms limit
        // bounds how long a stop request goes unnoticed.
        if (auto msg = channel.recv_for(20ms)) {
            std::lock_guard lock(mu_);
            statuses_.push_back(std::move(*msg));
            changed_.notify_all();
        }
    }
}

void AgentHarness::StartListen() {
    // Assigning over the future of a listening task that still runs would block until that task
    // ends.
    listening_ = std::async(std::launch::async, [this] { return lib_.StartListen(); });
}

std::optional<service::StatusOutcome> AgentHarness::WaitListenEnd(std::chrono::milliseconds timeout) {
    if (!listening_.valid()) return std::nullopt;
    if (listening_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    // get() empties the future, so the outcome is handed out once and later calls return nullopt.
    // After a timeout the call can be repeated.
    return listening_.get();
}

bool AgentHarness::ConnectAndListen(const std::string& token, std::chrono::milliseconds timeout) {
    // Counted before connecting, so an earlier start doesn't pass for this one: with 1 already
    // recorded, the wait below is for 2.
    const std::size_t before = [&] {
        std::lock_guard lock(mu_);
        return std::count_if(statuses_.begin(), statuses_.end(),
                             [](const auto& m) { return m.Status == core::String(core::Start_Listen_Server); });
    }();
    if (Connect(token).error) return false;
    StartListen();
    return WaitForStatus(core::Start_Listen_Server, timeout, static_cast<std::size_t>(before) + 1);
}

std::vector<core::ThreadMsgProcessing> AgentHarness::Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
}

std::vector<core::TypeMsg> AgentHarness::StatusCodes() const {
    std::vector<core::TypeMsg> codes;
    // The code is the number before the first colon, so "12:text" gives 12. Without a colon the
    // whole string is parsed, and stoi throws if it doesn't begin with a number.
    for (const auto& m : Statuses()) codes.push_back(std::stoi(m.Status.substr(0, m.Status.find(':'))));
    return codes;
}

bool AgentHarness::Offer(const std::string& value, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt wraps a fresh copy, leaving the value intact for the next try. With a zero
        // timeout nothing is sent.
        if (lib_.Channels.ThreadListenWSocketTo->try_send(core::Secret(std::string(value)))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Counts every match since the last ClearStatuses, so statuses already recorded can satisfy it at
// once. The whole text must match: a status with more after its code isn't counted.
bool AgentHarness::WaitForStatus(core::TypeMsg code, std::chrono::milliseconds timeout, std::size_t count) {
    const std::string text = core::String(code);
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(statuses_.begin(), statuses_.end(),
                                                      [&](const auto& m) { return m.Status == text; })) >= count;
    });
}

void AgentHarness::ClearStatuses() {
    std::lock_guard lock(mu_);
    statuses_.clear();
}

bool AgentHarness::WaitCommandsSettled(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is read before the deadline, so even a zero timeout succeeds when no command is
    // running.
    while (lib_.Controller->RunningCommands() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

fs::path AgentHarness::AgentFolder() const {
    return fs::path(lib_.Paths->GetSettingPath());
}

std::vector<std::string> AgentHarness::TempFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that can't be opened yields an empty list; the order of the names is unspecified.
    for (const auto& entry : fs::directory_iterator(TempFolder(), ec)) names.push_back(entry.path().filename());
    return names;
}

std::string AgentHarness::LogText() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(lib_.Paths->GetLogPath(), ec)) {
        if (entry.path().extension() != ".csv") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        text += out.str();
    }
    return text;
}

}  // namespace morvik::testing
