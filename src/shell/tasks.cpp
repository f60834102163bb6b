#include "morvik/shell/tasks.hpp"

#include <thread>

namespace morvik::shell {

bool TaskGroup::Start(std::function<void()> fn) {
    {
        const std::scoped_lock guard(lock_);
        if (closed_) return false;
        ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
        fn();
        // Notify under the lock: the group may be destroyed as soon as a waiter sees zero.
        const std::scoped_lock guard(lock_);
        if (--running_ == 0) idle_.notify_all();
    }).detach();
    return true;
}

void TaskGroup::Close() {
    const std::scoped_lock guard(lock_);
    closed_ = true;
}

void TaskGroup::WaitIdle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return running_ == 0; });
}

bool TaskGroup::WaitIdleFor(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return idle_.wait_for(guard, limit, [this] { return running_ == 0; });
}

std::size_t TaskGroup::Running() const {
    const std::scoped_lock guard(lock_);
    return running_;
}

}  // namespace morvik::shell
