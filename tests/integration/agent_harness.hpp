// SPDX-License-Identifier: Apache-2.0
#pragma once

// Stands in for the front-end bridge in tests and benchmarks: assembles the agent's core with
// InitLib in a private agent folder, drains the status channel the way the bridge's forwarding
// task does (keeping every message), and drives Connect / StartListen / Disconnect.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvik/core/status.hpp"
#include "morvik/crypto/provider.hpp"
#include "morvik/service/facade.hpp"
#include "morvik/service/token_bucket.hpp"

namespace morvik::testing {

class AgentHarness {
public:
    struct Options {
        std::string host;  // the dev service's host:port
        std::string mode = "fake";
        double version = 6.7;
        // Replaces the provider chosen by mode.
        std::shared_ptr<crypto::CryptoProvider> provider;
        // The dial's host lookup (used for a host given by name; tests hold a dial with it).
        service::HostResolver resolve;
        // The open connection's idle check and write deadline (tests of a dead path shorten them).
        std::chrono::milliseconds idleTimeout = service::WsDialOptions{}.idleTimeout;
        std::chrono::milliseconds writeTimeout = service::WsDialOptions{}.writeTimeout;
        // Commands that may run at once, and the starter of their threads (tests make it fail).
        std::size_t maxCommandsInFlight = service::kMaxCommandsInFlight;
        service::ThreadStarter startThread;
    };

    explicit AgentHarness(Options options);
    // Disconnects, waits for the listening task and every command task, then stops draining.
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    [[nodiscard]] service::InitLibStruct& Lib() { return lib_; }
    [[nodiscard]] service::Controller& Controller() { return *lib_.Controller; }

    service::StatusOutcome Connect(const std::string& token) { return lib_.Connect(token); }
    // Offers a value the way the bridge does (taken only by a task waiting at that moment),
    // retrying until one takes it; false if none did within the timeout.
    bool Offer(const std::string& value, std::chrono::milliseconds timeout);
    // Starts StartListen on a task of its own, as the bridge does.
    void StartListen();
    // The result of the running StartListen once it has ended, or nothing after the timeout.
    std::optional<service::StatusOutcome> WaitListenEnd(std::chrono::milliseconds timeout);
    // Connects and starts listening; true once the loop has reported Start_Listen_Server.
    bool ConnectAndListen(const std::string& token, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Status messages taken off the channel so far, oldest first.
    [[nodiscard]] std::vector<core::ThreadMsgProcessing> Statuses() const;
    [[nodiscard]] std::vector<core::TypeMsg> StatusCodes() const;
    // Waits until `count` messages with this code have been taken.
    bool WaitForStatus(core::TypeMsg code, std::chrono::milliseconds timeout, std::size_t count = 1);
    void ClearStatuses();

    // Waits until no command task runs.
    bool WaitCommandsSettled(std::chrono::milliseconds timeout);

    [[nodiscard]] std::filesystem::path AgentFolder() const;
    [[nodiscard]] std::filesystem::path TempFolder() const { return lib_.Paths->GetTempDir(); }
    // Files left in the agent's temporary folder.
    [[nodiscard]] std::vector<std::string> TempFiles() const;
    // Today's log as written so far.
    [[nodiscard]] std::string LogText() const;

private:
    void drain();

    std::filesystem::path root_;
    std::optional<std::string> oldLocalAppData_;
    service::InitLibStruct lib_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<core::ThreadMsgProcessing> statuses_;
    bool stopDraining_ = false;
    std::thread drainer_;

    std::future<service::StatusOutcome> listening_;
};

// A permissive connection limiter for tests that connect many times in a row.
service::TokenBucket& UnlimitedConnects();

}  // namespace morvik::testing
