// SPDX-License-Identifier: Apache-2.0
#pragma once

// The periodic checkers that run while the agent is connected: the newer-agent check every 12 hours
// (with the user's pause of update notices) and the refresh of the PKI certificates when the last
// one is more than 24 hours old.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "morvik/core/clock.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/error.hpp"

namespace morvik::core {

inline constexpr std::chrono::hours kCheckInterval{12};
inline constexpr std::chrono::hours kCertsRefreshAge{24};

// Local layouts of the saved dates: "2024.03.05 14:07:09" and "2024.03.19".
inline constexpr const char* kSavedTimeLayout = "%Y.%m.%d %H:%M:%S";
inline constexpr const char* kSavedDateLayout = "%Y.%m.%d";

// The wait between two checks of a cycle.
class CycleTimer {
public:
    virtual ~CycleTimer() = default;
    // Waits until the interval has passed (false) or the cycle is told to stop (true).
    virtual bool WaitForStop(const std::stop_token& stop, std::chrono::milliseconds interval) = 0;
};

// Real time.
class SteadyCycleTimer : public CycleTimer {
public:
    bool WaitForStop(const std::stop_token& stop, std::chrono::milliseconds interval) override;
};

// A cycle that runs a check now and then every 12 hours, measured from the end of the previous
// check, and the user's pause of update notices.
//
// Stopping never waits for a check in progress: the cycle's stop is latched, handed to the check
// (which ends early when it can) and the cycle ends by itself once the check returns. A new cycle
// runs its first check only after the previous cycle has ended, so two checks never overlap.
class Updater {
public:
    // The check of one step; `stop` fires when the cycle is told to end.
    using Check = std::function<VoidResult(const std::stop_token& stop)>;

    explicit Updater(Clock clock = SystemClock(), std::shared_ptr<CycleTimer> timer = nullptr);
    ~Updater();  // Join()
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // First call only: keeps the store.
    void InitUpdater(std::shared_ptr<ConfSettings> config);

    // Starts a cycle on a task of its own and returns at once; a running one is told to stop.
    void StartChecking(Check check);
    // Tells the running cycle, if any, to stop, and returns at once.
    void StopChecking();
    // Waits until no cycle runs any more (each stopped one has finished its check); false on timeout.
    bool WaitStopped(std::chrono::milliseconds timeout);
    // Stops the cycles and waits until they have ended, however long their checks take: for the
    // owner of what the checks use, as it goes away.
    void Join();

    // Whether update notices are paused now: for this run, or until a saved date.
    bool IsStopSendStatus();
    // Pauses notices for the rest of this run.
    void SendStatusPause();
    // Pauses notices until the local date reached by adding the duration to now, across restarts.
    void SendStatusPauseForTime(std::chrono::seconds duration);

    // A cycle was started and not told to stop since.
    [[nodiscard]] bool IsChecking() const { return cycleCheckingIsActive.load(); }
    [[nodiscard]] std::shared_ptr<ConfSettings> Config() const { return config; }
    [[nodiscard]] TimePoint Now() const { return clock_(); }

private:
    void runCycle(const std::stop_token& stop, std::jthread previous, const Check& check);
    static void runCheck(const Check& check, const std::stop_token& stop);

    std::atomic<bool> initialised_{false};
    std::atomic<bool> cycleCheckingIsActive{false};
    std::atomic<bool> stopSendStatus{false};
    std::shared_ptr<ConfSettings> config;
    std::once_flag once;

    Clock clock_;
    std::shared_ptr<CycleTimer> timer_;
    std::mutex control_;  // one StartChecking/StopChecking at a time; guards cycle_
    // The latest cycle; it owns the one before it and joins it before its first check.
    std::jthread cycle_;
    std::mutex aliveMu_;
    std::condition_variable aliveChanged_;
    int aliveCycles_ = 0;
};

// The refresh of the PKI certificates and revocation lists, run by the same kind of cycle. Pauses of
// update notices never apply to it.
class CertsUpdater {
public:
    // The refresh; yields the utility's command line, which is not used here. `stop` fires when
    // the cycle is told to end, and should end a refresh in progress.
    using UpdateCerts = std::function<Result<std::string>(const std::stop_token& stop)>;

    explicit CertsUpdater(UpdateCerts updateCerts, Clock clock = SystemClock(),
                          std::shared_ptr<CycleTimer> timer = nullptr);
    // Ends a running cycle before the refresh operation it uses goes away.
    ~CertsUpdater();
    CertsUpdater(const CertsUpdater&) = delete;
    CertsUpdater& operator=(const CertsUpdater&) = delete;

    void InitUpdater(std::shared_ptr<ConfSettings> config) { updater.InitUpdater(std::move(config)); }
    void StartChecking();
    void StopChecking() { updater.StopChecking(); }
    bool WaitStopped(std::chrono::milliseconds timeout) { return updater.WaitStopped(timeout); }

    static bool IsStopSendStatus() { return false; }
    static void SendStatusPause() {}
    static void SendStatusPauseForTime(std::chrono::seconds /*duration*/) {}

    // Whether the last refresh is more than 24 hours old, or unknown.
    bool isCertsNeedUpdate();
    // Saves now as the time of the last refresh.
    VoidResult updateConfigCertsUpdateDate();

    [[nodiscard]] bool IsChecking() const { return updater.IsChecking(); }

private:
    void refreshStep(const std::stop_token& stop);

    Updater updater;
    UpdateCerts updateCerts;
};

}  // namespace morvik::core
