// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/tasks.hpp"

#include <thread>

namespace morvik::shell {

TaskGroup::~TaskGroup() {
    Close();
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return tasks_ == 0; });
    gone_.wait(guard, [this] { return threads_ == 0; });
}

bool TaskGroup::Start(std::function<void()> fn) {
    {
        const std::scoped_lock guard(lock_);
        if (closed_) return false;
        ++tasks_;
        // An idle thread that no earlier waiting task has claimed takes it, else a new thread
        // while the limit allows, else it waits for the next free thread.
        if (idleThreads_ > waiting_.size() || threads_ >= maxThreads_) {
            waiting_.push_back(std::move(fn));
            queued_.notify_one();
            return true;
        }
        ++threads_;
    }
    std::thread([this, fn = std::move(fn)]() mutable { Work(std::move(fn)); }).detach();
    return true;
}

void TaskGroup::Work(std::function<void()> task) {
    for (;;) {
        task();
        task = nullptr;  // what the task held goes before the thread waits
        std::unique_lock guard(lock_);
        if (--tasks_ == 0) idle_.notify_all();
        ++idleThreads_;
        const bool handed = queued_.wait_for(guard, idleLife_, [this] { return !waiting_.empty() || closed_; });
        --idleThreads_;
        if (!handed || waiting_.empty()) {
            // Notify under the lock: the group may be destroyed as soon as a waiter sees zero.
            if (--threads_ == 0) gone_.notify_all();
            return;
        }
        task = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

void TaskGroup::Close() {
    const std::scoped_lock guard(lock_);
    closed_ = true;
    tasks_ -= waiting_.size();
    waiting_.clear();
    if (tasks_ == 0) idle_.notify_all();
    queued_.notify_all();
}

void TaskGroup::WaitIdle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return tasks_ == 0; });
}

bool TaskGroup::WaitIdleFor(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return idle_.wait_for(guard, limit, [this] { return tasks_ == 0; });
}

std::size_t TaskGroup::Running() const {
    const std::scoped_lock guard(lock_);
    return tasks_;
}

std::size_t TaskGroup::Threads() const {
    const std::scoped_lock guard(lock_);
    return threads_;
}

}  // namespace morvik::shell
