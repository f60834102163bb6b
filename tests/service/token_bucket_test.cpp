// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/token_bucket.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/core/settings.hpp"
#include "morvik/service/auth.hpp"

namespace morvik::service {
namespace {

using namespace std::chrono_literals;

class FakeClock {
public:
    TokenBucket::Clock clock() {
        return [this] { return now_; };
    }
    void step(std::chrono::milliseconds d) { now_ += d; }

private:
    TokenBucket::TimePoint now_ = TokenBucket::TimePoint(std::chrono::hours(24 * 365 * 50));
};

// One step of a clock script: move the clock (back when negative), then ask for one attempt.
struct Step {
    std::chrono::milliseconds move;
    bool allowed;
};

struct BucketCase {
    const char* name;
    double rate;
    double capacity;
    std::vector<Step> steps;
};

class TokenBucketScript : public testing::TestWithParam<BucketCase> {};

TEST_P(TokenBucketScript, AllowsExactlyTheScriptedAttempts) {
    const BucketCase& c = GetParam();
    FakeClock time;
    TokenBucket bucket(c.rate, c.capacity, time.clock());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        time.step(c.steps[i].move);
        EXPECT_EQ(bucket.Allow(), c.steps[i].allowed) << "step " << i << " (moved " << c.steps[i].move.count() << " ms)";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, TokenBucketScript,
    testing::Values(
        // The connection limiter's shape: starts full, one attempt in any one-second window.
        BucketCase{"OnePerSecondCapacityOne", 1.0, 1.0, {{0ms, true}, {0ms, false}, {999ms, false}, {1ms, true}}},
        // Refusals take nothing; a long pause still yields only one attempt.
        BucketCase{"RefusalsAndIdleTime",
                   1.0,
                   1.0,
                   {{0ms, true},
                    {100ms, false},
                    {100ms, false},
                    {800ms, true},
                    {10s, true},
                    {0ms, false}}},
        // Rate and capacity differ, so swapping them shows: three at once, then two per second.
        BucketCase{"BurstOfCapacityThenRate",
                   2.0,
                   3.0,
                   {{0ms, true},
                    {0ms, true},
                    {0ms, true},
                    {0ms, false},
                    {499ms, false},
                    {1ms, true},
                    {0ms, false},
                    {10s, true},
                    {0ms, true},
                    {0ms, true},
                    {0ms, false}}},
        BucketCase{"FractionalRate", 0.5, 1.0, {{0ms, true}, {1s, false}, {999ms, false}, {1ms, true}}},
        // A clock stepping back takes nothing away from a full bucket...
        BucketCase{"BackwardClockTakesNothingAway", 1.0, 1.0, {{-5s, true}, {0ms, false}}},
        // ...and gives nothing until it passes the last moment it showed.
        BucketCase{"BackwardClockGrantsNothing",
                   1.0,
                   1.0,
                   {{0ms, true}, {-1h, false}, {1h, false}, {999ms, false}, {1ms, true}}}),
    [](const testing::TestParamInfo<BucketCase>& param) { return std::string(param.param.name); });

TEST(TokenBucket, RunsOnTheSteadyClockByDefault) {
    // The wall clock may be set back by an hour; the steady clock cannot be.
    static_assert(std::is_same_v<TokenBucket::TimePoint, std::chrono::steady_clock::time_point>);
    const auto before = std::chrono::steady_clock::now();
    const auto shown = TokenBucket::SteadyClock()();
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, std::chrono::steady_clock::now());
}

TEST(TokenBucket, ConcurrentCallersGetExactlyOneToken) {
    FakeClock time;
    TokenBucket bucket(1.0, 1.0, time.clock());
    std::atomic<int> allowed{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                if (bucket.Allow()) ++allowed;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(allowed.load(), 1);
}

// Through the real ConnectWebsocketToken path with the process-wide limiter: after one allowed
// attempt, every attempt within the next second is refused without dialling, and the next one is
// allowed about a second later.
TEST(ConnectLimiter, ProcessWideLimiterAllowsOneConnectAttemptPerSecond) {
    core::InitGlobalVariables(6.7, "127.0.0.1:1", "tester@host", true);  // nothing listens: a dial fails fast
    Auth::Options options;
    options.dial = WsDialOptions{};
    options.dial.handshakeTimeout = 2s;
    const Auth auth(options);
    using SteadyClock = std::chrono::steady_clock;
    auto refused = [](const DialResult& r) { return r.error && r.error->message() == "too many requests"; };

    // Another test of this process may have used the limiter just now: wait for a free attempt.
    // Each attempt takes its token somewhere inside its call, so the spacing of two allowed
    // attempts is bounded below by the first's start and the second's end.
    const auto deadline = SteadyClock::now() + 3s;
    auto firstStart = SteadyClock::now();
    DialResult first = auth.ConnectWebsocketToken("token");
    while (refused(first) && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(10ms);  // polls the passing of time, not another thread
        firstStart = SteadyClock::now();
        first = auth.ConnectWebsocketToken("token");
    }
    const auto allowedAt = SteadyClock::now();
    ASSERT_FALSE(refused(first)) << "the limiter never allowed an attempt";
    ASSERT_TRUE(first.error) << "nothing listens there: the allowed attempt dials and fails";

    DialResult second = auth.ConnectWebsocketToken("token");
    ASSERT_LT(SteadyClock::now() - allowedAt, 900ms) << "the machine is too slow for this test";
    EXPECT_TRUE(refused(second));
    EXPECT_FALSE(second.response);

    DialResult next = auth.ConnectWebsocketToken("token");
    while (refused(next) && SteadyClock::now() < allowedAt + 3s) {
        std::this_thread::sleep_for(10ms);
        next = auth.ConnectWebsocketToken("token");
    }
    const auto gap = SteadyClock::now() - firstStart;
    EXPECT_FALSE(refused(next));
    EXPECT_GE(gap, 1s);
    EXPECT_LT(gap, 1900ms) << "one attempt a second, not fewer";
}

}  // namespace
}  // namespace morvik::service
