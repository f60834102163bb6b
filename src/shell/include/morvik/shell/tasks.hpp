#pragma once

// Tasks of their own for page messages and event listeners: each runs on a new thread. The group
// counts running tasks so that its owner can wait for them, within a bound, before it goes away,
// and it can be closed: a closed group starts nothing more.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace morvik::shell {

class TaskGroup {
public:
    TaskGroup() = default;
    // Waits for the running tasks: an owner that cannot wait for them (see WaitIdleFor) must not
    // destroy the group.
    ~TaskGroup() { WaitIdle(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a new thread; false (fn not run) once the group is closed.
    bool Start(std::function<void()> fn);
    // Starts nothing more; running tasks go on. Any thread; repeatable.
    void Close();
    // Waits until no task of the group is running.
    void WaitIdle();
    // Waits at most `limit` for the running tasks; whether none is left.
    bool WaitIdleFor(std::chrono::milliseconds limit);
    [[nodiscard]] std::size_t Running() const;

private:
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace morvik::shell
