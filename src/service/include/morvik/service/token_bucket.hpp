#pragma once

#include <mutex>

#include "morvik/core/clock.hpp"

namespace morvik::service {

// Rate limiter: tokens flow in at `ratePerSecond` up to `capacity`; each allowed attempt takes
// one. A refused attempt does not wait. Starts full. Safe for use from several threads.
class TokenBucket {
public:
    TokenBucket(double ratePerSecond, double capacity, core::Clock clock = core::SystemClock());

    // Takes a token when one is available.
    bool Allow();

private:
    const double rate_;
    const double capacity_;
    const core::Clock clock_;
    std::mutex mutex_;
    double tokens_;
    core::TimePoint last_;
};

// The process-wide limiter of ConnectWebsocketToken: one attempt per second, capacity one.
TokenBucket& ConnectLimiter();

}  // namespace morvik::service
