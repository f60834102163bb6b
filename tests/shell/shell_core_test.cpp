// SPDX-License-Identifier: Apache-2.0
// The UI work queue, the options' defaults and the shell logger.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/shell/options.hpp"
#include "morvik/shell/tasks.hpp"
#include "morvik/shell/ui_queue.hpp"

namespace morvik::shell {
namespace {

TEST(UiQueue, OneWakeUpHoweverManyItemsAreQueued) {
    // Atomic because the wake callback may run on the posting threads.
    std::atomic<int> wakes = 0;
    // The test thread is named as the UI thread, so it is the one that may drain, and Invoke on
    // the posters queues its work instead of running it.
    UiQueue queue([&] { ++wakes; }, std::this_thread::get_id());
    std::vector<int> ran;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&queue, &ran, t] {
            // ran needs no lock: the posters just queue these lambdas, which run later in Drain on
            // the test thread. Item 7 of poster 2 appends 207, so v / 100 gives back the poster
            // and v % 100 the item.
            for (int i = 0; i < 25; ++i) queue.Invoke([&ran, t, i] { ran.push_back(t * 100 + i); });
        });
    }
    // All 100 items are queued before the first drain. A drain in between would allow a second
    // wake-up and break the count below.
    for (auto& p : posters) p.join();
    EXPECT_EQ(wakes, 1);
    queue.Drain();
    ASSERT_EQ(ran.size(), 100U);
    // Each poster's items ran in the order it queued them.
    for (int t = 0; t < 4; ++t) {
        // Starts below 0 so that item 0 passes. Items of different posters may be mixed in any
        // way, and growth is required within one poster alone.
        int last = -1;
        for (int v : ran) {
            if (v / 100 != t) continue;
            EXPECT_GT(v % 100, last);
            last = v % 100;
        }
    }
    // The next item after a drain wakes the UI thread again.
    std::thread([&] { queue.Invoke([] {}); }).join();
    EXPECT_EQ(wakes, 2);
}

TEST(UiQueue, OnTheUiThreadInvokeRunsAtOnceAndPostWaits) {
    // A plain int is enough, since this case uses the queue from the test thread alone.
    int wakes = 0;
    UiQueue queue([&] { ++wakes; }, std::this_thread::get_id());
    int ran = 0;
    queue.Invoke([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    // Work that runs in place has nothing to wake the UI thread for.
    EXPECT_EQ(wakes, 0);
    queue.Post([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    queue.Drain();
    EXPECT_EQ(ran, 2);
}

TEST(UiQueue, AfterCloseAPostFailsAtOnceAndWorkTakenBeforeStillRuns) {
    int wakes = 0;
    UiQueue queue([&] { ++wakes; }, std::this_thread::get_id());
    std::vector<std::string> ran;
    EXPECT_TRUE(queue.Post([&] { ran.emplace_back("before"); }));
    queue.Close();
    EXPECT_FALSE(queue.Post([&] { ran.emplace_back("after"); }));
    // On the UI thread Invoke would normally run the work on the spot. After Close it is refused
    // as well, and the lambda does not run.
    EXPECT_FALSE(queue.Invoke([&] { ran.emplace_back("invoked here"); }));
    // Starts as true, so the false checked below must have come from Invoke on the other thread.
    bool taken = true;
    std::thread([&] { taken = queue.Invoke([&] { ran.emplace_back("invoked elsewhere"); }); }).join();
    EXPECT_FALSE(taken);
    queue.Drain();
    EXPECT_EQ(ran, std::vector<std::string>{"before"});
    EXPECT_EQ(wakes, 1) << "a refused post wakes nobody";
}

// A thread that waits for its work's answer, as a window query does, while the UI thread's loop
// ends: every post the queue took is answered by the last drain, every later one fails at once.
TEST(UiQueue, AWaitingQueryIsNeverStrandedByTheLoopsEnd) {
    // The race cannot be forced, so it gets 200 chances. round % 7 gives 0 to 6 drains before
    // Close, which moves the point at which the querying thread is cut off.
    for (int round = 0; round < 200; ++round) {
        UiQueue queue([] {}, std::this_thread::get_id());
        std::atomic<bool> stranded = false;
        std::thread query([&] {
            for (int i = 0; i < 50; ++i) {
                std::promise<int> answer;
                auto future = answer.get_future();
                // A refused post will not be answered, so the thread leaves here instead of
                // waiting for the promise.
                if (!queue.Post([&] { answer.set_value(i); })) return;
                // The five seconds bound a failure. An answered post ends the wait as soon as the
                // value is set.
                if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                    stranded = true;
                    return;
                }
            }
        });
        for (int i = 0; i < round % 7; ++i) queue.Drain();
        // Close has to come before the last Drain. The other way round, a post taken between the
        // two would stay in the queue with its sender waiting.
        queue.Close();
        queue.Drain();
        query.join();
        ASSERT_FALSE(stranded) << "round " << round;
    }
}

TEST(UiQueueDeathTest, DrainingOffTheUiThreadStopsTheProgram) {
    // This style runs the test program again for the death statement instead of continuing in a
    // bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A default-made thread id belongs to no thread, so the caller of Drain cannot be the UI
    // thread.
    EXPECT_DEATH(
        {
            UiQueue queue([] {}, std::thread::id());
            queue.Drain();
        },
        "InvokeCallbacks must always be called on the window thread");
}

// A gate that tasks wait at until the test opens it (bounded, so a failure is never a hang).
class Gate {
public:
    // The arrival is counted and announced before the wait, so WaitArrived can see tasks that are
    // still held. Once the gate is open, later tasks pass without stopping.
    void Pass() {
        std::unique_lock guard(lock_);
        ++arrived_;
        changed_.notify_all();
        // Waiting releases the lock, so further tasks can arrive and Open can get in.
        changed_.wait_for(guard, std::chrono::seconds(10), [this] { return open_; });
    }
    void Open() {
        const std::scoped_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // True as soon as at least n tasks have arrived, false if that takes more than ten seconds. It
    // does not show that no more than n came; Arrived gives the exact count.
    bool WaitArrived(int n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return arrived_ >= n; });
    }
    int Arrived() {
        const std::scoped_lock guard(lock_);
        return arrived_;
    }

private:
    std::mutex lock_;
    // Serves both kinds of waiter, the tasks that wait for open_ and the test that waits for
    // arrived_, so each change notifies all of them.
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST(TaskGroup, RunsAtMostItsLimitOfThreadsAtOnceAndEveryTaskOnce) {
    TaskGroup tasks(3);
    Gate gate;
    std::mutex lock;
    int active = 0;
    int mostActive = 0;
    std::vector<int> ran;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(tasks.Start([&, i] {
            {
                const std::scoped_lock guard(lock);
                mostActive = std::max(mostActive, ++active);
                ran.push_back(i);
            }
            gate.Pass();
            const std::scoped_lock guard(lock);
            --active;
        }));
    }
    ASSERT_TRUE(gate.WaitArrived(3));
    EXPECT_EQ(tasks.Threads(), 3U);
    EXPECT_EQ(tasks.Running(), 8U) << "running and waiting";
    gate.Open();
    ASSERT_TRUE(tasks.WaitIdleFor(std::chrono::seconds(10)));
    EXPECT_EQ(tasks.Threads(), 3U) << "threads are kept for the next tasks";
    const std::scoped_lock guard(lock);
    EXPECT_EQ(mostActive, 3) << "more tasks ran at once than the group has threads";
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Waiting tasks are started in the order they came. With one thread the start order is the order
// in which they run, so it can be seen from the tasks themselves.
TEST(TaskGroup, WaitingTasksStartInTheOrderTheyCame) {
    TaskGroup tasks(1);
    Gate gate;
    std::vector<int> order;  // written by the group's one thread only
    ASSERT_TRUE(tasks.Start([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitArrived(1));
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(tasks.Start([&, i] { order.push_back(i); }));
    }
    EXPECT_EQ(tasks.Running(), 6U);
    gate.Open();
    ASSERT_TRUE(tasks.WaitIdleFor(std::chrono::seconds(10)));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(TaskGroup, ClosedItStartsNothingDropsWhatWaitsAndLetsTheRunningEnd) {
    // With one thread held at the gate by the first task, the second is certain to be waiting when
    // Close comes.
    TaskGroup tasks(1);
    Gate gate;
    std::atomic<int> ran = 0;
    ASSERT_TRUE(tasks.Start([&] {
        gate.Pass();
        ++ran;
    }));
    ASSERT_TRUE(tasks.Start([&] { ++ran; }));  // waits for the one thread
    ASSERT_TRUE(gate.WaitArrived(1));
    tasks.Close();
    EXPECT_FALSE(tasks.Start([&] { ++ran; }));
    // Close dropped the waiting task, so the count falls from 2 to 1.
    EXPECT_EQ(tasks.Running(), 1U);
    EXPECT_FALSE(tasks.WaitIdleFor(std::chrono::milliseconds(50))) << "the running task holds the group";
    gate.Open();
    EXPECT_TRUE(tasks.WaitIdleFor(std::chrono::seconds(10)));
    // One increment, from the task that was running. The dropped task and the refused one must not
    // add theirs.
    EXPECT_EQ(ran, 1);
}

TEST(TaskGroup, AnIdleThreadLeavesAfterItsIdleLife) {
    // Four threads are allowed, so finding the second task on the first one's thread shows reuse
    // and not a lack of room.
    TaskGroup tasks(4, std::chrono::milliseconds(50));
    std::thread::id first;
    std::thread::id second;
    ASSERT_TRUE(tasks.Start([&] { first = std::this_thread::get_id(); }));
    ASSERT_TRUE(tasks.WaitIdleFor(std::chrono::seconds(10)));
    ASSERT_TRUE(tasks.Start([&] { second = std::this_thread::get_id(); }));
    ASSERT_TRUE(tasks.WaitIdleFor(std::chrono::seconds(10)));
    EXPECT_EQ(first, second) << "the kept thread took the next task";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread leaves in its own time, so the count is polled with a ten second limit.
    while (tasks.Threads() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(tasks.Threads(), 0U);
}

TEST(Options, DefaultsFillOnlyZeroFields) {
    const AppOptions merged = MergeDefaults({});
    EXPECT_EQ(merged.Width, 1024);
    EXPECT_EQ(merged.Height, 768);
    EXPECT_EQ(merged.LogLevel, 3);
    EXPECT_EQ(merged.LogLevelProduction, 5);
    EXPECT_EQ(merged.CSSDragProperty, "--zarvo-draggable");
    EXPECT_EQ(merged.CSSDragValue, "drag");
    EXPECT_EQ(merged.BackgroundColour, (Rgba{255, 255, 255, 255}));

    AppOptions agent;
    agent.Title = "Morvik";
    // Size, minimum and maximum are equal, so the limits have nothing to adjust and the sizes must
    // come back unchanged.
    agent.Width = agent.MinWidth = agent.MaxWidth = 517;
    agent.Height = agent.MinHeight = agent.MaxHeight = 620;
    agent.BackgroundColour = Rgba{1, 2, 3, 4};
    // Shows that the drag value is HTML-escaped as well as kept: the less-than sign comes back as
    // an entity.
    agent.CSSDragValue = "a<b";
    const AppOptions kept = MergeDefaults(agent);
    EXPECT_EQ(kept.Width, 517);
    EXPECT_EQ(kept.Height, 620);
    EXPECT_EQ(kept.BackgroundColour, (Rgba{1, 2, 3, 4}));
    EXPECT_EQ(kept.CSSDragValue, "a&lt;b");
}

TEST(Options, SizeLimitsAreNormalised) {
    struct Case {
        int size, min, max;
        int wantSize, wantMin;
    };
    // A limit of 0 means no limit. In the third row the minimum of 700 falls to the maximum of
    // 600, and the size of 500 then rises to 600.
    const Case cases[] = {
        {100, 200, 0, 200, 200},   // raised to the minimum
        {900, 200, 600, 600, 200}, // lowered to the maximum
        {500, 700, 600, 600, 600}, // a maximum below the minimum lowers the minimum
        {500, 0, 0, 500, 0},
    };
    for (const auto& c : cases) {
        AppOptions o;
        // Width and height get the same numbers, so one row checks both directions.
        o.Width = c.size;
        o.MinWidth = c.min;
        o.MaxWidth = c.max;
        o.Height = c.size;
        o.MinHeight = c.min;
        o.MaxHeight = c.max;
        const AppOptions m = MergeDefaults(o);
        EXPECT_EQ(m.Width, c.wantSize) << c.size << " " << c.min << " " << c.max;
        EXPECT_EQ(m.MinWidth, c.wantMin);
        EXPECT_EQ(m.Height, c.wantSize);
        EXPECT_EQ(m.MinHeight, c.wantMin);
    }
}

TEST(ShellLogger, PrefixesAndLevels) {
    std::vector<std::string> lines;
    int exitStatus = -1;
    // The second callback receives the exit status, so Fatal can be called here without ending the
    // test program.
    Logger logger(LogLevel::Trace, [&](std::string_view l) { lines.emplace_back(l); }, [&](int s) { exitStatus = s; });
    logger.Trace("t");
    logger.Debug("d");
    logger.Info("i");
    logger.Warning("w");
    logger.Error("e");
    logger.SetLevel(LogLevel::Warning);
    logger.Info("hidden");
    // Print carries neither prefix nor level, so it still comes out when the level is Warning and
    // Info is hidden.
    logger.Print("p");
    logger.Fatal("f");
    EXPECT_EQ(lines, (std::vector<std::string>{"TRA | t", "DEB | d", "INF | i", "WAR | w", "ERR | e", "p", "FAT | f"}));
    EXPECT_EQ(exitStatus, 1);
}

}  // namespace
}  // namespace morvik::shell

#include "morvik/shell/application.hpp"

namespace morvik::shell {
namespace {

class RecordingTray : public SystemTray {
public:
    void Start() override { calls.push_back("Start"); }
    void Close() override { calls.push_back("Close"); }
    std::vector<std::string> calls;
};

TEST(Application, ARuntimeCheckFailureEndsRunBeforeAnyWindowButAfterTheTray) {
    auto tray = std::make_shared<RecordingTray>();
    bool checked = false;
    ShellSetup setup;
    // A module that cannot be loaded. If Run went past the failed check, its error would be about
    // this path and not carry the check's message.
    setup.windowModulePath = "/nonexistent/module.so";
    // Called from inside Run, so the expectation in it sees the tray as it is at that very moment.
    setup.runtimeCheck = [&](Logger&) -> VoidResult {
        checked = true;
        EXPECT_EQ(tray->calls, std::vector<std::string>{"Start"}) << "the tray is shown before the check";
        return fail("Среда выполнения WebView2 не установлена");
    };
    AppOptions options;
    options.LogOutput = std::make_shared<Logger>(LogLevel::Error, [](std::string_view) {});
    Application app(std::move(options), std::move(setup));
    app.AddTray(tray);
    auto r = app.Run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Среда выполнения WebView2 не установлена");
    EXPECT_TRUE(checked);
    EXPECT_FALSE(app.Running());
    // Run has already returned with its error here. The whole sequence, both calls of Quit
    // included, may leave one Close in the list.
    app.Quit();
    app.Quit();
    EXPECT_EQ(tray->calls, (std::vector<std::string>{"Start", "Close"})) << "Quit acts once";
}

// What lets the outside reach the program closes first, then the trays; once, however often asked.
TEST(Application, QuitClosesTheProgramsDoorsBeforeItsTrays) {
    std::vector<std::string> order;
    // Writes into the same list as the quit callback, since the order between the two is what is
    // checked.
    class Tray : public SystemTray {
    public:
        explicit Tray(std::vector<std::string>& order) : order_(order) {}
        void Start() override { order_.emplace_back("tray start"); }
        void Close() override { order_.emplace_back("tray close"); }

    private:
        std::vector<std::string>& order_;
    };
    // Run is not called, so "tray start" must be absent from the list, and Quit has to work on an
    // application that was not started.
    Application app(AppOptions{});
    app.AddTray(std::make_shared<Tray>(order));
    app.OnQuit([&] { order.emplace_back("door"); });
    // The first Quit comes from another thread and the second from this one. The join puts them
    // one after the other.
    std::thread([&] { app.Quit(); }).join();
    app.Quit();
    EXPECT_EQ(order, (std::vector<std::string>{"door", "tray close"}));
    EXPECT_EQ(app.AbandonedCalls(), 0U);
}

TEST(Application, AMissingWindowModuleIsAnError) {
    static const EmbeddedFile page[] = {{"index.html", "<p>x</p>"}};
    std::vector<std::string> lines;
    // No runtime check is set, so Run gets as far as loading the window module.
    ShellSetup setup;
    setup.windowModulePath = "/nonexistent/module.so";
    AppOptions options;
    options.Assets = page;
    options.LogOutput = std::make_shared<Logger>(LogLevel::Error, [&](std::string_view l) { lines.emplace_back(l); });
    Application app(std::move(options), std::move(setup));
    auto r = app.Run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("cannot load the window module /nonexistent/module.so")) << r.error().message();
    // The error is returned to the caller and also logged, once.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines.front().starts_with("ERR | cannot load the window module"));
}

}  // namespace
}  // namespace morvik::shell
