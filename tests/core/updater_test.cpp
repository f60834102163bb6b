// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/updater.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace morvik::core {
namespace {

using namespace std::chrono_literals;
using morvik::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

UserDataStruct login(const std::string& token, const std::string& user) {
    UserDataStruct data;
    data.Token = token;
    data.UserName = user;
    return data;
}

TimePoint localTime(const char* text) {
    auto t = ParseLocal(text, kSavedTimeLayout);
    if (!t) throw std::invalid_argument(text);
    return *t;
}

// A clock the test sets and moves.
class FakeClock {
public:
    explicit FakeClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
    [[nodiscard]] Clock clock() const {
        return [this] { return TimePoint(TimePoint::duration(now_.load())); };
    }
    void set(TimePoint t) { now_ = t.time_since_epoch().count(); }
    void advance(std::chrono::seconds d) { now_ += std::chrono::duration_cast<TimePoint::duration>(d).count(); }
    [[nodiscard]] TimePoint now() const { return TimePoint(TimePoint::duration(now_.load())); }

private:
    std::atomic<TimePoint::duration::rep> now_;
};

// A cycle timer driven by the test: each wait ends when the test fires it or a stop arrives.
class ManualTimer : public CycleTimer {
public:
    bool WaitForStop(const std::stop_token& stop, std::chrono::milliseconds interval) override {
        std::unique_lock lock(mu_);
        intervals_.push_back(interval);
        ++waiting_;
        ++waitsBegun_;
        cv_.notify_all();
        cv_.wait(lock, stop, [&] { return fires_ > 0; });
        --waiting_;
        cv_.notify_all();
        if (stop.stop_requested()) return true;
        --fires_;
        return false;
    }

    // Ends one wait as if 12 hours had passed.
    void fire() {
        std::lock_guard lock(mu_);
        ++fires_;
        cv_.notify_all();
    }

    // Blocks until `count` waits have begun in all, that is until that many checks have finished.
    void awaitWaits(int count) {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return waitsBegun_ >= count; })) << "cycle never waited";
    }

    [[nodiscard]] int waiting() const {
        std::lock_guard lock(mu_);
        return waiting_;
    }
    [[nodiscard]] std::vector<std::chrono::milliseconds> intervals() const {
        std::lock_guard lock(mu_);
        return intervals_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::vector<std::chrono::milliseconds> intervals_;
    int waiting_ = 0;
    int waitsBegun_ = 0;
    int fires_ = 0;
};

// Central European time with its summer time (no zone database needed): clocks go forward at
// 2024-03-31 02:00 and back at 2024-10-27 03:00.
constexpr const char* kZoneWithSummerTime = "CET-1CEST,M3.5.0,M10.5.0/3";

class CheckerTest : public ::testing::Test {
protected:
    void saveLastCertUpdate(const std::string& value) {
        ASSERT_TRUE(fx.store().Update([&](UserDataStruct& d) { d.LastCertUpdate = value; }).has_value());
    }
    UserDataStruct saved() {
        auto data = fx.store().LoadConfig();
        EXPECT_TRUE(data.has_value());
        return data.value_or(UserDataStruct{});
    }

    // Declared first: the local times below are read in this zone.
    morvik::testing::ScopedTz zone{kZoneWithSummerTime};
    testing::StoreFixture fx;
    FakeClock clock{localTime("2024.06.15 12:00:00")};
    std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
};

// ---- Certificate refresh --------------------------------------------------------------------

class CertsUpdaterTest : public CheckerTest {
protected:
    CertsUpdaterTest() { certs.InitUpdater(fx.storePtr()); }

    std::atomic<int> refreshes{0};
    std::atomic<bool> refreshFails{false};
    CertsUpdater certs{[this](const std::stop_token& /*stop*/) -> Result<std::string> {
                           ++refreshes;
                           if (refreshFails) return fail("utility exit code 3");
                           return std::string("AvCmUt4.exe -UPDATE");
                       },
                       clock.clock(), timer};
};

TEST_F(CertsUpdaterTest, NeedsUpdateOnlyAfterMoreThanADay) {
    struct Case {
        const char* name;
        std::string lastUpdate;
        bool needed;
    };
    const TimePoint now = clock.now();
    const Case cases[] = {
        {"never refreshed", "", true},
        {"23 hours ago", FormatLocal(now - 23h, kSavedTimeLayout), false},
        {"exactly 24 hours ago", FormatLocal(now - 24h, kSavedTimeLayout), false},
        {"24 hours and a second ago", FormatLocal(now - 24h - 1s, kSavedTimeLayout), true},
        {"35 hours ago", FormatLocal(now - 35h, kSavedTimeLayout), true},
        {"in the future", FormatLocal(now + 1h, kSavedTimeLayout), false},
        {"another form", FormatLocal(now - 1h, "%Y-%m-%d %H:%M:%S"), true},
        {"date only", FormatLocal(now - 1h, kSavedDateLayout), true},
        {"garbage", "yesterday", true},
        // Only the exact form counts; anything else is unreadable, so the refresh is due.
        {"one-digit fields", "2024.6.15 10:0:0", true},
        {"leading blank", " 2024.06.15 10:00:00", true},
        {"trailing blank", "2024.06.15 10:00:00 ", true},
        {"no such hour", "2024.06.15 24:00:00", true},
        {"leap second", "2024.06.15 10:59:60", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        saveLastCertUpdate(c.lastUpdate);
        EXPECT_EQ(certs.isCertsNeedUpdate(), c.needed);
    }
    EXPECT_THAT(fx.logText(), HasSubstr("Cannot read the time of the last certificate update \"yesterday\""));
    EXPECT_THAT(fx.logText(), HasSubstr("Cannot read the time of the last certificate update \"2024.6.15 10:0:0\""));
}

// The age is real time, not a difference of wall-clock readings: a day across a clock change is 23
// or 25 hours long.
TEST_F(CertsUpdaterTest, AgeAcrossAClockChangeIsRealTime) {
    struct Case {
        const char* now;
        const char* lastUpdate;
        bool needed;
    };
    const Case cases[] = {
        // Clocks go forward: 24.5 hours on the wall clock, 23.5 hours in fact.
        {"2024.03.31 12:00:00", "2024.03.30 11:30:00", false},
        // Clocks go back: 23.5 hours on the wall clock, 24.5 hours in fact.
        {"2024.10.27 12:00:00", "2024.10.26 12:30:00", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        clock.set(localTime(c.now));
        saveLastCertUpdate(c.lastUpdate);
        EXPECT_EQ(certs.isCertsNeedUpdate(), c.needed);
    }
}

TEST_F(CertsUpdaterTest, CorruptSavedLoginMeansRefreshButNothingIsOverwritten) {
    WriteFile(fx.authPath(), R"({"Token":"abc", broken)");
    EXPECT_TRUE(certs.isCertsNeedUpdate());
    EXPECT_FALSE(certs.updateConfigCertsUpdateDate().has_value());
    EXPECT_EQ(fx.authText(), R"({"Token":"abc", broken)");
    EXPECT_THAT(fx.logText(), HasSubstr("Update config certs update date finish with error:"));
}

TEST_F(CertsUpdaterTest, FirstCheckRefreshesAtOnceAndSavesTheTime) {
    ASSERT_TRUE(fx.store().Save(login("tok", "ivanov")).has_value());
    certs.StartChecking();
    timer->awaitWaits(1);
    EXPECT_EQ(refreshes, 1);
    const UserDataStruct data = saved();
    EXPECT_EQ(data.LastCertUpdate, FormatLocal(clock.now(), kSavedTimeLayout));
    EXPECT_EQ(data.Token, "tok");
    EXPECT_EQ(data.UserName, "ivanov");
    EXPECT_THAT(timer->intervals(), ::testing::ElementsAre(std::chrono::milliseconds(12h)));
    certs.StopChecking();
    EXPECT_FALSE(certs.IsChecking());
    EXPECT_THAT(fx.logText(), HasSubstr("Update config certs update date done"));
}

TEST_F(CertsUpdaterTest, RefreshDueDuringTheCycleRunsAtTheNextTimer) {
    const std::string lastUpdate = FormatLocal(clock.now() - 23h, kSavedTimeLayout);
    saveLastCertUpdate(lastUpdate);
    certs.StartChecking();
    timer->awaitWaits(1);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(saved().LastCertUpdate, lastUpdate);

    clock.advance(12h);  // the saved time is now 35 hours old
    timer->fire();
    timer->awaitWaits(2);
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(saved().LastCertUpdate, FormatLocal(clock.now(), kSavedTimeLayout));

    clock.advance(12h);  // 12 hours since the refresh: not due
    timer->fire();
    timer->awaitWaits(3);
    EXPECT_EQ(refreshes, 1);
    certs.StopChecking();
}

TEST_F(CertsUpdaterTest, FailedRefreshStillSavesTheTime) {
    refreshFails = true;
    certs.StartChecking();
    timer->awaitWaits(1);
    certs.StopChecking();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(saved().LastCertUpdate, FormatLocal(clock.now(), kSavedTimeLayout));
    EXPECT_THAT(fx.logText(), HasSubstr("utility exit code 3"));
}

// Stopping never waits for a refresh in progress: the refresh is handed the stop, and one that
// ends on it saves no date (it is due again). The next cycle starts at once too, but its refresh
// waits until the old one has returned, also when the old one does not listen to the stop.
TEST_F(CheckerTest, StopEndsTheRefreshInProgressWithoutWaitingForIt) {
    struct Case {
        const char* name;
        bool honoursStop;
    };
    for (const Case c : {Case{"the refresh ends on the stop", true}, Case{"the refresh ignores the stop", false}}) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::condition_variable_any changed;
        bool released = false;
        int started = 0;
        int running = 0;
        int mostAtOnce = 0;
        std::vector<bool> endedStopped;
        const auto waitUntil = [&](const std::function<bool()>& done) {
            std::unique_lock lock(mu);
            return changed.wait_for(lock, 10s, done);
        };
        auto local = std::make_shared<ManualTimer>();
        CertsUpdater certs(
            [&](const std::stop_token& stop) -> Result<std::string> {
                std::unique_lock lock(mu);
                ++started;
                mostAtOnce = std::max(mostAtOnce, ++running);
                changed.notify_all();
                if (c.honoursStop) {
                    changed.wait(lock, stop, [&] { return released; });
                } else {
                    changed.wait(lock, [&] { return released; });
                }
                endedStopped.push_back(stop.stop_requested());
                --running;
                changed.notify_all();
                return std::string("AvCmUt4.exe -UPDATE");
            },
            clock.clock(), local);
        certs.InitUpdater(fx.storePtr());
        saveLastCertUpdate("");  // due at once
        certs.StartChecking();
        ASSERT_TRUE(waitUntil([&] { return started == 1; }));

        // The connection ends and the next one begins while the refresh runs.
        auto restart = std::async(std::launch::async, [&] {
            certs.StopChecking();
            EXPECT_FALSE(certs.IsChecking());
            certs.StartChecking();
        });
        if (restart.wait_for(1s) != std::future_status::ready) {
            ADD_FAILURE() << "stopping or starting waited for the refresh in progress";
            std::lock_guard lock(mu);
            released = true;
            changed.notify_all();
        }
        ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);

        if (!c.honoursStop) {
            EXPECT_FALSE(certs.WaitStopped(200ms));
            EXPECT_EQ(started, 1) << "the next refresh waits for the one in progress";
            std::lock_guard lock(mu);
            released = true;
            changed.notify_all();
        }
        ASSERT_TRUE(waitUntil([&] { return started == 2; }));
        {
            std::lock_guard lock(mu);
            ASSERT_FALSE(endedStopped.empty());
            EXPECT_TRUE(endedStopped.front()) << "the refresh in progress was handed the stop";
            EXPECT_EQ(mostAtOnce, 1);
        }
        if (c.honoursStop) {
            EXPECT_EQ(saved().LastCertUpdate, "") << "a stopped refresh saves no date";
        }
        {
            std::lock_guard lock(mu);
            released = true;
            changed.notify_all();
        }
        local->awaitWaits(2);  // the stopped cycle's wait and the new cycle's
        EXPECT_EQ(saved().LastCertUpdate, FormatLocal(clock.now(), kSavedTimeLayout));
        certs.StopChecking();
        EXPECT_TRUE(certs.WaitStopped(10s));
    }
}

// ---- The version cycle and pauses -----------------------------------------------------------

class UpdaterTest : public CheckerTest {
protected:
    UpdaterTest() { updater.InitUpdater(fx.storePtr()); }

    Updater::Check countingCheck() {
        return [this](const std::stop_token& /*stop*/) -> VoidResult {
            ++checks;
            return {};
        };
    }

    std::atomic<int> checks{0};
    Updater updater{clock.clock(), timer};
};

TEST_F(UpdaterTest, ChecksNowAndThenEveryTwelveHoursFromTheEndOfTheLastCheck) {
    std::vector<TimePoint> checkEnds;
    std::mutex mu;
    updater.StartChecking([&](const std::stop_token& /*stop*/) -> VoidResult {
        clock.advance(1h);  // a slow check
        std::lock_guard lock(mu);
        checkEnds.push_back(clock.now());
        return fail("service did not answer");
    });
    timer->awaitWaits(1);
    timer->fire();
    timer->awaitWaits(2);
    timer->fire();
    timer->awaitWaits(3);
    updater.StopChecking();
    ASSERT_TRUE(updater.WaitStopped(10s));

    std::lock_guard lock(mu);
    EXPECT_EQ(checkEnds.size(), 3U);
    // Every wait is a full 12 hours, started on the cycle's task after its check has returned.
    EXPECT_THAT(timer->intervals(), ::testing::Each(std::chrono::milliseconds(12h)));
    EXPECT_EQ(timer->intervals().size(), 3U);
    EXPECT_EQ(timer->waiting(), 0);
    // A failed check is logged and the cycle goes on.
    EXPECT_THAT(fx.logText(), HasSubstr("service did not answer"));
}

TEST_F(UpdaterTest, StartingTwiceLeavesOneCycle) {
    updater.StartChecking(countingCheck());
    updater.StartChecking(countingCheck());
    timer->awaitWaits(2);  // the first cycle takes the stop signal only in its wait
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(timer->waiting(), 1);
    EXPECT_TRUE(updater.IsChecking());

    updater.StopChecking();
    EXPECT_FALSE(updater.IsChecking());
    ASSERT_TRUE(updater.WaitStopped(10s));
    EXPECT_EQ(timer->waiting(), 0);
    updater.StopChecking();  // nothing running: returns at once
}

TEST_F(UpdaterTest, ConcurrentStartsLeaveOneCycle) {
    std::vector<std::thread> starters;
    for (int i = 0; i < 6; ++i) starters.emplace_back([&] { updater.StartChecking(countingCheck()); });
    for (auto& t : starters) t.join();
    timer->awaitWaits(6);
    EXPECT_EQ(checks, 6);
    EXPECT_EQ(timer->waiting(), 1);
    updater.StopChecking();
    ASSERT_TRUE(updater.WaitStopped(10s));
    EXPECT_EQ(timer->waiting(), 0);
}

TEST_F(UpdaterTest, DestroyingEndsTheCycle) {
    auto local = std::make_unique<Updater>(clock.clock(), timer);
    local->InitUpdater(fx.storePtr());
    local->StartChecking(countingCheck());
    timer->awaitWaits(1);
    local.reset();
    EXPECT_EQ(timer->waiting(), 0);
}

TEST_F(UpdaterTest, InitOnlyOnceAndNothingStartsWithoutIt) {
    Updater bare(clock.clock(), timer);
    bare.StartChecking(countingCheck());
    EXPECT_FALSE(bare.IsChecking());
    EXPECT_EQ(checks, 0);
    EXPECT_THAT(fx.logText(), HasSubstr("the checker is not initialised"));

    // A second InitUpdater keeps the first store.
    WriteFile(fx.dir() / "other.json", "{}");
    updater.InitUpdater(std::make_shared<ConfSettings>((fx.dir() / "other.json").string()));
    EXPECT_EQ(updater.Config(), fx.storePtr());
}

TEST_F(UpdaterTest, PauseForFourteenDaysEndsAtMidnightOfTheDate) {
    ASSERT_TRUE(fx.store().Save(login("tok", "ivanov")).has_value());
    clock.set(localTime("2024.03.05 14:07:09"));
    updater.SendStatusPauseForTime(24h * 14);
    const UserDataStruct data = saved();
    EXPECT_EQ(data.Updater.TimeOffset, "2024.03.19");
    EXPECT_EQ(data.Token, "tok");
    EXPECT_EQ(data.UserName, "ivanov");

    struct Case {
        const char* now;
        bool paused;
    };
    for (const Case& c : {Case{"2024.03.05 14:07:10", true}, Case{"2024.03.18 23:59:59", true},
                          Case{"2024.03.19 00:00:00", false}, Case{"2024.03.20 10:00:00", false}}) {
        SCOPED_TRACE(c.now);
        clock.set(localTime(c.now));
        EXPECT_EQ(updater.IsStopSendStatus(), c.paused);
    }
}

// Fourteen days are counted in real time; the date is the local one at their end, after a change
// of the clocks too.
TEST_F(UpdaterTest, PauseAcrossAClockChange) {
    struct Case {
        const char* start;
        const char* until;
        const char* lastPausedMoment;
    };
    const Case cases[] = {
        {"2024.03.25 14:07:09", "2024.04.08", "2024.04.07 23:59:59"},  // clocks go forward: ends 15:07
        {"2024.10.20 00:30:00", "2024.11.02", "2024.11.01 23:59:59"},  // clocks go back: ends 23:30 the day before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        clock.set(localTime(c.start));
        updater.SendStatusPauseForTime(24h * 14);
        EXPECT_EQ(saved().Updater.TimeOffset, c.until);
        clock.set(localTime(c.lastPausedMoment));
        EXPECT_TRUE(updater.IsStopSendStatus());
        clock.advance(1s);
        EXPECT_FALSE(updater.IsStopSendStatus());
    }
}

TEST_F(UpdaterTest, UnreadablePauseMeansNoPause) {
    // Dates that a loose reading would take for a pause until 2099.
    const char* cases[] = {"",           "2024-03-19",  "19.03.2024",  "2024.03.19 00:00:00", "soon",
                           "2099.1.1",   " 2099.01.01", "2099.01.01 ", "2099.02.30",          "2099.02.29",
                           "2099.13.01", "2099.00.10"};
    for (const char* offset : cases) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(fx.store().Update([&](UserDataStruct& d) { d.Updater.TimeOffset = offset; }).has_value());
        EXPECT_FALSE(updater.IsStopSendStatus());
        EXPECT_EQ(saved().Updater.TimeOffset, offset);
    }
    EXPECT_THAT(fx.logText(), HasSubstr("Cannot read the pause date of update notices \"2024-03-19\""));

    WriteFile(fx.authPath(), "not json");
    EXPECT_FALSE(updater.IsStopSendStatus());
    updater.SendStatusPauseForTime(24h);  // cannot load: nothing is saved
    EXPECT_EQ(fx.authText(), "not json");
}

TEST_F(UpdaterTest, PauseForThisRunNeedsNoSavedLogin) {
    WriteFile(fx.authPath(), "not json");
    updater.SendStatusPause();
    const auto linesBefore = fx.logText().size();
    EXPECT_TRUE(updater.IsStopSendStatus());
    EXPECT_EQ(fx.logText().size(), linesBefore);  // the saved login was not read
}

TEST(SteadyCycleTimer, EndsOnTimeoutOrOnTheStopSignal) {
    SteadyCycleTimer timer;
    std::stop_source stop;
    EXPECT_FALSE(timer.WaitForStop(stop.get_token(), 10ms));

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(timer.WaitForStop(stop.get_token(), std::chrono::milliseconds(12h)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    stopper.join();

    // A stop that came first ends the wait at once.
    EXPECT_TRUE(timer.WaitForStop(stop.get_token(), std::chrono::milliseconds(12h)));
}

}  // namespace
}  // namespace morvik::core
