#include "morvik/service/token_bucket.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvik::service {
namespace {

using namespace std::chrono_literals;

class FakeClock {
public:
    core::Clock clock() {
        return [this] { return now_; };
    }
    void advance(std::chrono::milliseconds d) { now_ += d; }
    void rewind(std::chrono::milliseconds d) { now_ -= d; }

private:
    core::TimePoint now_ = core::TimePoint(std::chrono::hours(24 * 365 * 50));
};

TEST(TokenBucket, OneAttemptPerSecondWithCapacityOne) {
    FakeClock time;
    TokenBucket bucket(1.0, 1.0, time.clock());

    EXPECT_TRUE(bucket.Allow()) << "a new bucket starts full";
    EXPECT_FALSE(bucket.Allow()) << "a second attempt at the same moment is refused";
    time.advance(999ms);
    EXPECT_FALSE(bucket.Allow()) << "still within the same second";
    time.advance(1ms);
    EXPECT_TRUE(bucket.Allow());
}

TEST(TokenBucket, RefusedAttemptsDoNotConsumeAndIdleTimeDoesNotExceedCapacity) {
    FakeClock time;
    TokenBucket bucket(1.0, 1.0, time.clock());
    ASSERT_TRUE(bucket.Allow());
    for (int i = 0; i < 5; ++i) {
        time.advance(100ms);
        EXPECT_FALSE(bucket.Allow());
    }
    time.advance(500ms);  // one full second since the allowed attempt, refusals notwithstanding
    EXPECT_TRUE(bucket.Allow());

    time.advance(10s);  // a long pause still yields only one attempt
    EXPECT_TRUE(bucket.Allow());
    EXPECT_FALSE(bucket.Allow());
}

TEST(TokenBucket, ClockSteppingBackGrantsNothing) {
    FakeClock time;
    TokenBucket bucket(1.0, 1.0, time.clock());
    ASSERT_TRUE(bucket.Allow());
    time.rewind(5s);
    EXPECT_FALSE(bucket.Allow());
    time.advance(5s + 1s);
    EXPECT_TRUE(bucket.Allow());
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

TEST(TokenBucket, ProcessWideConnectLimiterIsShared) {
    EXPECT_EQ(&ConnectLimiter(), &ConnectLimiter());
}

}  // namespace
}  // namespace morvik::service
