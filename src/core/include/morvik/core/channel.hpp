// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace morvik::core {

// An unbuffered channel: a value changes hands only when a sender meets a receiver.
//  - send() waits until a receiver has taken the value;
//  - send_for() waits the same way, but at most for the timeout: then the offer is withdrawn;
//  - recv() waits until a value is offered;
//  - try_send() hands the value over only if a receiver is already waiting, else returns false.
// close() wakes everybody: later sends fail, receives return nothing.
template <class T>
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Returns false when the channel is closed before a receiver took the value.
    bool send(T value) {
        std::unique_lock lock(mu_);
        if (closed_) return false;
        return handOver(lock, std::move(value));
    }

    // False when no receiver took the value within the timeout (or the channel was closed): the
    // value is then withdrawn, and no receiver gets it later.
    template <class Rep, class Period>
    bool send_for(T value, std::chrono::duration<Rep, Period> timeout) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
        std::unique_lock lock(mu_);
        if (closed_) return false;
        return handOver(lock, std::move(value), deadline);
    }

    bool try_send(T value) {
        std::unique_lock lock(mu_);
        if (closed_ || idleReceivers_ <= offers_.size()) return false;
        return handOver(lock, std::move(value));
    }

    // Empty when the channel is closed.
    std::optional<T> recv() { return recvUntil(std::chrono::steady_clock::time_point::max()); }

    // Empty when the channel is closed or nothing was offered within the timeout.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recvUntil(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }

    // Empty when the channel is closed or stop is requested before a value was offered. A value
    // already offered to this receiver is still taken, so that a non-waiting sender whose value
    // was accepted is never left hanging.
    std::optional<T> recv(const std::stop_token& stop) {
        // Made before the lock is taken: it runs at once when stop was already requested.
        std::stop_callback wake(stop, [this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        ++idleReceivers_;
        cv_.wait(lock, [&] { return !offers_.empty() || closed_ || stop.stop_requested(); });
        --idleReceivers_;
        if (offers_.empty()) return std::nullopt;
        return takeFront();
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // How many sends wait for a receiver, and how many receivers wait for a value, right now.
    std::size_t waiting_senders() const {
        std::lock_guard lock(mu_);
        return offers_.size();
    }
    std::size_t waiting_receivers() const {
        std::lock_guard lock(mu_);
        return idleReceivers_;
    }

private:
    struct Offer {
        std::uint64_t ticket;
        T value;
    };

    bool handOver(std::unique_lock<std::mutex>& lock, T value,
                  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
        const std::uint64_t ticket = nextTicket_++;
        offers_.push_back(Offer{ticket, std::move(value)});
        cv_.notify_all();
        const auto settled = [&] { return taken_ > ticket || closed_; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            cv_.wait(lock, settled);
        } else {
            cv_.wait_until(lock, deadline, settled);
        }
        if (taken_ > ticket) return true;
        // Closed or timed out before anybody took it: withdraw the offer.
        std::erase_if(offers_, [&](const Offer& o) { return o.ticket == ticket; });
        return false;
    }

    std::optional<T> recvUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        ++idleReceivers_;
        const auto ready = [&] { return !offers_.empty() || closed_; };
        const bool got = deadline == std::chrono::steady_clock::time_point::max()
                             ? (cv_.wait(lock, ready), true)
                             : cv_.wait_until(lock, deadline, ready);
        --idleReceivers_;
        if (!got || offers_.empty()) return std::nullopt;
        return takeFront();
    }

    // With the lock held and an offer waiting.
    T takeFront() {
        Offer offer = std::move(offers_.front());
        offers_.pop_front();
        // Offers are taken in ticket order, so this marks exactly this offer and all before it.
        taken_ = offer.ticket + 1;
        cv_.notify_all();
        return std::move(offer.value);
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Offer> offers_;
    std::size_t idleReceivers_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t taken_ = 0;
    bool closed_ = false;
};

}  // namespace morvik::core
