// SPDX-License-Identifier: Apache-2.0
#pragma once

// Threads for command tasks, kept for a while after their task ends: starting a thread costs more
// than a small command's whole work. A task never waits for a thread: when none is idle, a new
// one starts. A thread that cannot be started (the system's or the service manager's limit) is
// reported, never thrown: the caller answers the command and goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace morvik::service {

// Starts `body` on a new thread of its own; throws (std::system_error) when it cannot.
using ThreadStarter = std::function<void(std::function<void()> body)>;

class TaskThreads : public std::enable_shared_from_this<TaskThreads> {
public:
    static constexpr std::chrono::seconds kIdleLife{10};

    // A detached std::thread per thread when `start` is empty. Threads hold the pool, so it lives
    // until the last of them has left.
    static std::shared_ptr<TaskThreads> Make(ThreadStarter start = {});

    // Hands the task to an idle thread, or starts one; false (the task dropped, not run) when no
    // thread could be started.
    bool Run(std::function<void()> task);

private:
    explicit TaskThreads(ThreadStarter start) : start_(std::move(start)) {}
    void work(std::function<void()> task);

    ThreadStarter start_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> handedOver_;  // never longer than idle_
    std::size_t idle_ = 0;
};

}  // namespace morvik::service
