// SPDX-License-Identifier: Apache-2.0
#include "morvik/crypto/pkcs11/token_worker.hpp"

namespace morvik::crypto::pkcs11 {

// Runs posted jobs one at a time, in posting order, on a thread of its own; a job runs outside the
// lock, so post() need not wait for it.
TokenWorker::TokenWorker() : thread_([this](std::stop_token stop) { loop(stop); }) {}

TokenWorker::~TokenWorker() {
    thread_.request_stop();
    thread_.join();
}

void TokenWorker::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

void TokenWorker::loop(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // False means stop was requested and the queue is empty: jobs already queued still run
            // before the destructor's join returns.
            if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        stuck_ = false;  // the worker is free again: whatever held it has returned
    }
}

}  // namespace morvik::crypto::pkcs11
