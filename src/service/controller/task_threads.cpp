// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/task_threads.hpp"

#include <exception>
#include <thread>

namespace morvik::service {

// Runs tasks on threads that wait a while for more work before they end. Run hands a task to a
// waiting thread or starts a new one, and work is the loop each thread executes; both share the
// queue and the idle count under mu_.
std::shared_ptr<TaskThreads> TaskThreads::Make(ThreadStarter start) {
    if (!start) start = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    return std::shared_ptr<TaskThreads>(new TaskThreads(std::move(start)));
}

bool TaskThreads::Run(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        // A woken thread counts as idle until it takes its task. With 1 idle and 1 queued, a new
        // thread is needed; with 2 idle, the second is free.
        if (idle_ > handedOver_.size()) {
            handedOver_.push_back(std::move(task));
            cv_.notify_one();
            return true;
        }
    }
    try {
        // The captured self keeps this object alive for as long as the thread runs.
        start_([self = shared_from_this(), first = std::move(task)]() mutable { self->work(std::move(first)); });
        return true;
    } catch (const std::exception&) {  // std::system_error (EAGAIN), or no memory for the thread
        return false;
    }
}

void TaskThreads::work(std::function<void()> task) {
    for (;;) {
        task();
        // Frees what the task captured before the thread goes idle.
        task = nullptr;
        std::unique_lock lock(mu_);
        ++idle_;
        const bool handed = cv_.wait_for(lock, kIdleLife, [&] { return !handedOver_.empty(); });
        --idle_;
        if (!handed) return;
        task = std::move(handedOver_.front());
        handedOver_.pop_front();
    }
}

}  // namespace morvik::service
