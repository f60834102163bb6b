// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <vector>

namespace morvik::core {

// The user's "stop" for the batch signings that run. A batch holds a Scope for its whole run;
// Cancel() latches the stop in every scope alive at that moment, so the batch sees it at its next
// step whatever it is doing then (waiting for the password, checking the key, signing a document),
// and tells whether any batch took it. A stop given while no batch runs is not kept for a later one.
class BatchCancel {
public:
    class Scope {
    public:
        // The scope's token fires on the user's stop and when connection fires (the command's
        // connection ended).
        Scope(BatchCancel& owner, const std::stop_token& connection);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Fires on the user's stop or the end of the connection: hand it to every wait of the batch.
        [[nodiscard]] std::stop_token Token() const { return stop_.get_token(); }
        // The user's stop was latched (as opposed to the connection ending).
        [[nodiscard]] bool Cancelled() const { return cancelled_.load(); }

    private:
        friend class BatchCancel;
        struct OnConnectionEnd {
            std::stop_source stop;
            void operator()() const noexcept { (void)stop.request_stop(); }
        };

        BatchCancel& owner_;
        std::stop_source stop_;
        std::atomic<bool> cancelled_{false};
        std::stop_callback<OnConnectionEnd> connectionEnd_;  // last: unregistered first
    };

    // Latches the stop in every running batch; false when none runs.
    bool Cancel();

private:
    std::mutex mu_;
    std::vector<Scope*> running_;
};

}  // namespace morvik::core
