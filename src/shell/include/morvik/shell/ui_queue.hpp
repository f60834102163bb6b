// SPDX-License-Identifier: Apache-2.0
#pragma once

// The UI thread's work queue. Other threads append work; the UI thread runs it in the order it
// was queued. However many items are queued before the UI thread gets to them, the UI thread is
// woken once. When the UI thread's loop ends it closes the queue and drains it a last time: work
// taken before the close still runs, a later post fails at once, so a caller that waits for its
// work never waits for a loop that is gone. Whether the queue is closed and what it holds are one
// state under one lock.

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

    // On the UI thread the work runs at once; elsewhere it is queued. False (the work dropped)
    // once the queue is closed.
    bool Invoke(Work work);
    // Always queued, also on the UI thread (for work that must not run inside the caller). False
    // (the work dropped, nothing woken) once the queue is closed.
    bool Post(Work work);
    // Runs every queued item. Only the UI thread may drain: elsewhere it is a programming error
    // that stops the program.
    void Drain();
    // Takes no more work; what was queued before stays for the next Drain. Any thread; repeatable.
    void Close();

    [[nodiscard]] bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }

private:
    Wake wake_;
    std::thread::id uiThread_;
    std::mutex lock_;
    std::deque<Work> queue_;
    bool wakePending_ = false;
    bool closed_ = false;
};

}  // namespace morvik::shell
