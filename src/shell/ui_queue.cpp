#include "morvik/shell/ui_queue.hpp"

#include <cstdio>
#include <cstdlib>

namespace morvik::shell {

void UiQueue::Invoke(Work work) {
    if (OnUiThread()) {
        work();
        return;
    }
    Post(std::move(work));
}

void UiQueue::Post(Work work) {
    bool wake = false;
    {
        const std::scoped_lock guard(lock_);
        queue_.push_back(std::move(work));
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake) wake_();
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
    for (Work& work : batch) work();
}

}  // namespace morvik::shell
