// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace morvik::service {

// Rate limiter: tokens flow in at `ratePerSecond` up to `capacity`; each allowed attempt takes
// one. A refused attempt does not wait. Starts full. Safe for use from several threads.
//
// Time comes from a monotonic clock: setting the wall clock back or forth neither locks callers
// out nor lets a burst through. An injected clock that steps back still adds nothing until it
// passes the last moment seen.
class TokenBucket {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    static Clock SteadyClock();

    TokenBucket(double ratePerSecond, double capacity, Clock clock = SteadyClock());

    // Takes a token when one is available.
    bool Allow();

private:
    const double rate_;
    const double capacity_;
    const Clock clock_;
    std::mutex mutex_;
    double tokens_;
    TimePoint last_;
};

// The process-wide limiter of ConnectWebsocketToken: one attempt per second, capacity one.
TokenBucket& ConnectLimiter();

}  // namespace morvik::service
