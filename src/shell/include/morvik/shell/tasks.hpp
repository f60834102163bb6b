// SPDX-License-Identifier: Apache-2.0
#pragma once

// Tasks of their own for page messages and event listeners, on a bounded set of threads: a task
// runs at once on an idle thread or a new one, up to a limit of threads; beyond it, tasks wait in
// order for the next free thread. A thread is kept for a while after its task, so a small call
// does not pay for starting and ending one. The group counts the tasks that run or wait, so that
// its owner can wait for them within a bound; a closed group starts nothing more.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace morvik::shell {

class TaskGroup {
public:
    static constexpr std::size_t kMaxThreads = 16;
    static constexpr std::chrono::milliseconds kIdleLife{10000};

    explicit TaskGroup(std::size_t maxThreads = kMaxThreads, std::chrono::milliseconds idleLife = kIdleLife)
        : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleLife_(idleLife) {}
    // Closes the group and waits for its running tasks and its threads: an owner that cannot wait
    // for them (see WaitIdleFor) must not destroy the group.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a thread of the group, at once or when one is free; false (fn not run) once the
    // group is closed.
    bool Start(std::function<void()> fn);
    // Starts nothing more: tasks still waiting for a thread are dropped, running ones go on, idle
    // threads leave. Any thread; repeatable.
    void Close();
    // Waits until no task runs or waits.
    void WaitIdle();
    // Waits at most `limit` for that; whether no task is left.
    bool WaitIdleFor(std::chrono::milliseconds limit);
    // Tasks that run or wait for a thread.
    [[nodiscard]] std::size_t Running() const;
    // Threads of the group, busy or idle.
    [[nodiscard]] std::size_t Threads() const;

private:
    void Work(std::function<void()> task);

    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleLife_;
    mutable std::mutex lock_;  // guards everything below
    std::condition_variable idle_;   // tasks_ reached zero
    std::condition_variable queued_;  // a task waits, or the group closed
    std::condition_variable gone_;   // threads_ reached zero
    std::deque<std::function<void()>> waiting_;
    std::size_t tasks_ = 0;
    std::size_t threads_ = 0;
    std::size_t idleThreads_ = 0;
    bool closed_ = false;
};

}  // namespace morvik::shell
