// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace morvik::crypto::pkcs11 {

// Runs token work one job at a time on a thread of its own. A token's login state belongs to the
// whole process, so two visits must never overlap; and a call into a module may block for as long
// as the reader wants (a PIN typed on its keypad), so the caller waits here, bounded by its stop
// token and a time limit, instead of inside the module.
class TokenWorker {
public:
    TokenWorker();
    ~TokenWorker();  // drops the jobs not begun and waits for the running one
    TokenWorker(const TokenWorker&) = delete;
    TokenWorker& operator=(const TokenWorker&) = delete;

    // The job's result, or none when cancel fired or the limit passed first. A job given up on is
    // told through its flag (and skipped if it has not begun); what it still returns is dropped, so
    // a job keeps what it needs (the PIN, the document) by value or by shared ownership.
    // Once a caller has run out of time, the worker is held (a module that hangs) until some job
    // ends: Run then gives up at once instead of waiting out another limit (see Stuck).
    template <class T>
    std::optional<T> Run(std::stop_token cancel, std::chrono::steady_clock::duration limit,
                         std::function<T(const std::atomic<bool>& abandoned)> job) {
        // Nothing is begun for a caller that has stopped already, or behind a held worker.
        if (cancel.stop_requested() || Stuck()) return std::nullopt;
        struct State {
            std::mutex mutex;
            std::condition_variable_any done;
            std::optional<T> result;
            std::atomic<bool> abandoned{false};
        };
        // A cancel that came first starts nothing: a quick job would otherwise finish before the
        // wait below looks at the stop, and a cancelled check would answer as if it had run.
        if (cancel.stop_requested()) return std::nullopt;
        auto state = std::make_shared<State>();
        post([this, state, job = std::move(job)] {
            if (state->abandoned) return;
            T result = job(state->abandoned);
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done.notify_all();
        });
        std::unique_lock lock(state->mutex);
        state->done.wait_until(lock, cancel, std::chrono::steady_clock::now() + limit,
                               [&] { return state->result.has_value(); });
        if (!state->result) {
            state->abandoned = true;
            // Out of time, not cancelled: the worker has been held (by this job inside a module, or by
            // the one before it) for a whole limit. Set under the job's lock, so that the end of this
            // job comes after; the end of any job (run or skipped) clears it.
            if (!cancel.stop_requested()) stuck_ = true;
        }
        return std::move(state->result);
    }

    // Runs job on the worker without waiting for it (work begun ahead of its first caller).
    void Start(std::function<void()> job) { post(std::move(job)); }

    // A caller ran out of time and no job has ended since.
    [[nodiscard]] bool Stuck() const { return stuck_.load(); }

private:
    void post(std::function<void()> job);
    void loop(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<bool> stuck_{false};
    std::jthread thread_;  // last: it starts once the queue exists
};

}  // namespace morvik::crypto::pkcs11
