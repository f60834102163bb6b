// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using morvik::core::Channel;
using namespace std::chrono_literals;

namespace {

// Waits (at most five seconds) until the condition holds; false if it never did.
template <class Condition>
bool eventually(Condition condition) {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        // The condition is tested before the deadline, so it is tried at least once and once more
        // after the last sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(Channel, SendWaitsForReceiver) {
    Channel<int> ch;
    std::atomic<bool> sent{false};
    std::jthread sender([&] {
        ch.send(42);
        sent = true;
    });
    // The "|| sent" ends the wait at once if send returned early, so the next check reports that
    // fault instead of this one timing out.
    EXPECT_TRUE(eventually([&] { return ch.waiting_senders() == 1 || sent; })) << "the send never began";
    EXPECT_FALSE(sent.load()) << "an unbuffered send must not complete without a receiver";
    EXPECT_EQ(ch.recv(), 42);
    sender.join();
    EXPECT_TRUE(sent.load());
}

TEST(Channel, TrySendFailsWithoutWaitingReceiver) {
    Channel<int> ch;
    EXPECT_FALSE(ch.try_send(1));
    // Expecting 2 also proves that the refused 1 was not kept for a later receiver.
    std::jthread receiver([&] { EXPECT_EQ(ch.recv(), 2); });
    // Once the receiver is parked, the hand-over must succeed at the first try.
    EXPECT_TRUE(eventually([&] { return ch.waiting_receivers() == 1; })) << "the receiver never waited";
    EXPECT_TRUE(ch.try_send(2));
    if (HasFailure()) ch.close();  // never leave the receiver waiting for ever
}

TEST(Channel, TrySendNeverClaimsAReceiverTwice) {
    Channel<int> ch;
    std::jthread receiver([&] { (void)ch.recv(); });
    EXPECT_TRUE(eventually([&] { return ch.waiting_receivers() == 1; })) << "the receiver never waited";
    EXPECT_TRUE(ch.try_send(1));
    if (HasFailure()) ch.close();
    // The join makes sure that the receiver has taken its value and gone before the second offer.
    receiver.join();
    EXPECT_FALSE(ch.try_send(2)) << "the only receiver already took a value";
}

TEST(Channel, RecvForTimesOut) {
    Channel<int> ch;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.recv_for(30ms).has_value());
    // Just the lower bound is checked; an upper one would depend on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// A bounded send: taken by a receiver that comes within the time, else withdrawn, so a receiver
// that comes later never gets a value whose sender has given up.
TEST(Channel, SendForIsTakenInTimeOrWithdrawn) {
    struct Case {
        const char* name;
        std::chrono::milliseconds receiverAfter;  // negative: no receiver during the send
        std::chrono::milliseconds timeout;
        bool taken;
    };
    const Case cases[] = {
        {"a receiver is already waiting", 0ms, 5s, true},
        {"a receiver comes within the time", 50ms, 5s, true},
        {"nobody comes", -1ms, 300ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel<int> ch;
        std::optional<int> received;
        std::jthread receiver;
        // With a negative delay the jthread stays empty, which is why the join further down asks
        // joinable() first.
        if (c.receiverAfter >= 0ms) {
            receiver = std::jthread([&] {
                std::this_thread::sleep_for(c.receiverAfter);
                // The receive is bounded too, so the later join ends even if the send never hands
                // over its value.
                received = ch.recv_for(10s);
            });
            // With no delay, the send must find a receiver already parked; without this wait the
            // two threads would race and the case would prove less.
            if (c.receiverAfter == 0ms) {
                ASSERT_TRUE(eventually([&] { return ch.waiting_receivers() == 1; }));
            }
        }
        // On a thread of its own, so that a send that ignores its time-out fails here by name
        // (closing the channel then releases it) instead of hanging the suite.
        const auto start = std::chrono::steady_clock::now();
        auto sent = std::async(std::launch::async, [&] { return ch.send_for(7, c.timeout); });
        if (sent.wait_for(c.timeout + 10s) != std::future_status::ready) {
            ADD_FAILURE() << "send_for did not return within 10 s after its time-out";
            // The future of std::async waits for its task when read or destroyed, so a stuck send
            // must be released before get().
            ch.close();
        }
        EXPECT_EQ(sent.get(), c.taken);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.taken) {
            EXPECT_LT(took, c.timeout) << "a taken value returns before the time-out";
        } else {
            EXPECT_GE(took, c.timeout);
        }
        // The receiver writes this plain optional without a lock, so it must be joined before the
        // value is read.
        if (receiver.joinable()) receiver.join();
        EXPECT_EQ(ch.waiting_senders(), 0U) << "nothing is left offered";
        EXPECT_EQ(received.has_value(), c.taken);
        if (!c.taken) {
            EXPECT_FALSE(ch.recv_for(20ms).has_value()) << "a withdrawn value is never received";
        }
    }
    Channel<int> closed;
    closed.close();
    EXPECT_FALSE(closed.send_for(1, 1s));
}

TEST(Channel, CloseWakesSendersAndReceivers) {
    Channel<int> ch;
    // Both flags start as the opposite of the expected result, so a thread that never stored its
    // result fails the test.
    std::atomic<bool> sendResult{true};
    std::atomic<bool> recvGotValue{true};
    std::jthread sender([&] { sendResult = ch.send(1); });
    EXPECT_TRUE(eventually([&] { return ch.waiting_senders() == 1; })) << "the send never began";
    ch.close();
    sender.join();
    EXPECT_FALSE(sendResult.load()) << "nobody took the value before close";
    // This receiver starts after the close, so it checks that a closed channel answers at once,
    // not that a waiting receiver is woken.
    std::jthread receiver([&] { recvGotValue = ch.recv().has_value(); });
    receiver.join();
    EXPECT_FALSE(recvGotValue.load());
    EXPECT_FALSE(ch.send(3));
}

TEST(Channel, ManySendersManyReceiversLoseNothing) {
    Channel<int> ch;
    constexpr int kSenders = 8;
    constexpr int kPerSender = 500;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    std::vector<std::jthread> receivers;
    for (int r = 0; r < 4; ++r) {
        receivers.emplace_back([&] {
            // The loop ends on an empty optional, not on a zero, so the value 0 from the first
            // sender is counted like the others.
            while (auto v = ch.recv()) {
                sum += *v;
                ++received;
            }
        });
    }
    {
        // The inner block joins the senders at its end. Closing the channel before that could make
        // a pending send fail.
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.send(s * kPerSender + i));
            });
        }
    }
    ch.close();
    // Destroying the jthreads joins them, so both totals are final when they are read.
    receivers.clear();
    constexpr long n = kSenders * kPerSender;
    EXPECT_EQ(received.load(), n);
    // The senders offer 0 to 3999 once each: sender 2 covers 1000 to 1499. The sum is 4000 * 3999
    // / 2 = 7998000; together with the count it shows up lost or repeated values.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}
