#pragma once

// Tasks of their own for page messages and event listeners: each runs on a new thread. The group
// counts running tasks so that its owner can wait for them before it goes away.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace morvik::shell {

class TaskGroup {
public:
    TaskGroup() = default;
    ~TaskGroup() { WaitIdle(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a new thread.
    void Start(std::function<void()> fn);
    // Waits until no task of the group is running.
    void WaitIdle();
    [[nodiscard]] std::size_t Running() const;

private:
    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

}  // namespace morvik::shell
