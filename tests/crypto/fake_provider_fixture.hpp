// SPDX-License-Identifier: Apache-2.0
#pragma once

// The test provider with a clock of the test's own, for its suites.

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "morvik/crypto/fake_provider.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::testing {

using crypto::FakeProvider;
using crypto::Outcome;

// A clock that stands still until a test moves it.
class ManualClock {
public:
    [[nodiscard]] core::Clock AsClock() {
        return [this] { return now_.load(); };
    }
    [[nodiscard]] core::TimePoint Now() const { return now_.load(); }
    void Advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

private:
    std::atomic<core::TimePoint> now_{core::TimePoint{} + std::chrono::hours(24 * 365 * 54)};
};

class FakeProviderTest : public ::testing::Test {
protected:
    Outcome<std::string> sign(const std::string& output, std::stop_token cancel = {}) {
        return provider_.SignDocument(std::move(cancel), dir_.file("document.pdf"), output, dir_.file("sign.log"),
                                      "12345", "secret-password-1");
    }

    TempDir dir_;
    LogCapture logs_;
    ManualClock clock_;
    FakeProvider provider_{clock_.AsClock()};
};

}  // namespace morvik::testing
