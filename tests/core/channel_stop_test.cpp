// SPDX-License-Identifier: Apache-2.0
// Receiving with a stop token: a receiver that can be released without a value, so that a task
// waiting for the page's input never outlives the work it waits for.

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "morvik/core/channel.hpp"

using morvik::core::Channel;
using namespace std::chrono_literals;

namespace {

// Offers until a waiting receiver takes the value, within a bound.
bool offerUntilTaken(Channel<std::string>& ch, const std::string& value) {
    for (int i = 0; i < 5000; ++i) {
        if (ch.try_send(value)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace

TEST(ChannelStop, ReceivesAnOfferedValue) {
    Channel<std::string> ch;
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return ch.recv(stop.get_token()); });
    ASSERT_TRUE(offerUntilTaken(ch, "password"));
    EXPECT_EQ(got.get(), std::optional<std::string>("password"));
}

TEST(ChannelStop, StopReleasesAWaitingReceiverAndLaterOffersFindNobody) {
    Channel<std::string> ch;
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return ch.recv(stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
    EXPECT_FALSE(ch.try_send("cancel")) << "a released receiver must not take later values";
}

TEST(ChannelStop, StopRequestedBeforehandReturnsAtOnce) {
    Channel<std::string> ch;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(ch.recv(stop.get_token()), std::nullopt);
    EXPECT_FALSE(ch.try_send("x"));
}

TEST(ChannelStop, CloseReleasesTheReceiver) {
    Channel<std::string> ch;
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return ch.recv(stop.get_token()); });
    ch.close();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(got.get(), std::nullopt);
}

TEST(ChannelStop, ManyStopsRaceWithOffersWithoutLosingASender) {
    // Every value a sender got accepted is received by exactly one receiver; no sender hangs.
    Channel<int> ch;
    for (int round = 0; round < 200; ++round) {
        std::stop_source stop;
        std::optional<int> received;
        std::jthread receiver([&] { received = ch.recv(stop.get_token()); });
        bool accepted = false;
        std::jthread sender([&] { accepted = ch.try_send(round); });
        stop.request_stop();
        sender.join();
        receiver.join();
        EXPECT_EQ(accepted, received.has_value()) << "round " << round;
        if (received) {
            EXPECT_EQ(*received, round);
        }
    }
}
