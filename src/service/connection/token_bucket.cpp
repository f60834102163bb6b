// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/token_bucket.hpp"

#include <algorithm>

namespace morvik::service {

// Limits how often something may happen: each allowed call spends one token, and elapsed time
// refills them up to the capacity. Refill happens only inside Allow, under its lock.
TokenBucket::Clock TokenBucket::SteadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

TokenBucket::TokenBucket(double ratePerSecond, double capacity, Clock clock)
    : rate_(ratePerSecond), capacity_(capacity), clock_(std::move(clock)), tokens_(capacity), last_(clock_()) {}

bool TokenBucket::Allow() {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_();
    // A clock that steps back adds nothing rather than taking tokens away.
    if (now > last_) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
        last_ = now;
    }
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
}

TokenBucket& ConnectLimiter() {
    // Starts with one token: after a call at 0 s, one at 0.4 s finds 0.4 and is refused, one at 1
    // s passes.
    static TokenBucket limiter(1.0, 1.0);
    return limiter;
}

}  // namespace morvik::service
