#pragma once

// The UI thread's work queue. Other threads append work; the UI thread runs it in the order it
// was queued. However many items are queued before the UI thread gets to them, the UI thread is
// woken once.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace morvik::shell {

class UiQueue {
public:
    using Work = std::function<void()>;
    // Makes the UI thread call Drain() soon (for example by posting to its event loop).
    using Wake = std::function<void()>;

    UiQueue(Wake wake, std::thread::id uiThread) : wake_(std::move(wake)), uiThread_(uiThread) {}

    // On the UI thread the work runs at once; elsewhere it is queued.
    void Invoke(Work work);
    // Always queued, also on the UI thread (for work that must not run inside the caller).
    void Post(Work work);
    // Runs every queued item. Only the UI thread may drain: elsewhere it is a programming error
    // that stops the program.
    void Drain();

    [[nodiscard]] bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }

private:
    Wake wake_;
    std::thread::id uiThread_;
    std::mutex lock_;
    std::deque<Work> queue_;
    bool wakePending_ = false;
};

}  // namespace morvik::shell
