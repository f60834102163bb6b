// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/ui_queue.hpp"

#include <cstdio>
#include <cstdlib>

namespace morvik::shell {

bool UiQueue::Invoke(Work work) {
    if (OnUiThread()) {
        {
            const std::scoped_lock guard(lock_);
            if (closed_) return false;
        }
        work();
        return true;
    }
    return Post(std::move(work));
}

bool UiQueue::Post(Work work) {
    bool wake = false;
    {
        const std::scoped_lock guard(lock_);
        if (closed_) return false;
        queue_.push_back(std::move(work));
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) wake_();
    return true;
}

void UiQueue::Close() {
    const std::scoped_lock guard(lock_);
    closed_ = true;
}

void UiQueue::Drain() {
    if (!OnUiThread()) {
        std::fputs("InvokeCallbacks must always be called on the window thread\n", stderr);
        std::abort();
    }
    std::deque<Work> batch;
    {
        const std::scoped_lock guard(lock_);
        batch.swap(queue_);
        wakePending_ = false;
    }
    // Run outside the lock, so work may itself post more; that goes into the next batch.
    for (Work& work : batch) work();
}

}  // namespace morvik::shell
