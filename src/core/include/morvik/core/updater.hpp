#pragma once

// The periodic checkers that run while the agent is connected: the newer-agent check every 12 hours
// (with the user's pause of update notices) and the refresh of the PKI certificates when the last
// one is more than 24 hours old.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "morvik/core/channel.hpp"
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
    // Waits until the interval has passed (false) or a stop signal arrives on exitChan (true).
    virtual bool WaitForStop(Channel<bool>& exitChan, std::chrono::milliseconds interval) = 0;
};

// Real time: waits on the channel with a timeout.
class SteadyCycleTimer : public CycleTimer {
public:
    bool WaitForStop(Channel<bool>& exitChan, std::chrono::milliseconds interval) override;
};

// A cycle that runs a check now and then every 12 hours, measured from the end of the previous
// check, and the user's pause of update notices.
class Updater {
public:
    using Check = std::function<VoidResult()>;

    explicit Updater(Clock clock = SystemClock(), std::shared_ptr<CycleTimer> timer = nullptr);
    ~Updater();  // ends a running cycle
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // First call only: makes the stop channel and keeps the store.
    void InitUpdater(std::shared_ptr<ConfSettings> config);

    // Starts a cycle on a task of its own; a running one is ended first (after its check in progress).
    void StartChecking(Check check);
    // Ends the running cycle, if any, after its check in progress; returns at once when none runs.
    void StopChecking();

    // Whether update notices are paused now: for this run, or until a saved date.
    bool IsStopSendStatus();
    // Pauses notices for the rest of this run.
    void SendStatusPause();
    // Pauses notices until the local date reached by adding the duration to now, across restarts.
    void SendStatusPauseForTime(std::chrono::seconds duration);

    [[nodiscard]] bool IsChecking() const { return cycleCheckingIsActive.load(); }
    [[nodiscard]] std::shared_ptr<ConfSettings> Config() const { return config; }
    [[nodiscard]] TimePoint Now() const { return clock_(); }

private:
    void runCycle(const Check& check);
    static void runCheck(const Check& check);

    std::shared_ptr<Channel<bool>> exitChan;
    std::atomic<bool> cycleCheckingIsActive{false};
    std::atomic<bool> stopSendStatus{false};
    std::shared_ptr<ConfSettings> config;
    std::once_flag once;

    Clock clock_;
    std::shared_ptr<CycleTimer> timer_;
    std::mutex control_;  // one StartChecking/StopChecking at a time
    std::jthread cycle_;
};

// The refresh of the PKI certificates and revocation lists, run by the same kind of cycle. Pauses of
// update notices never apply to it.
class CertsUpdater {
public:
    // The refresh; yields the utility's command line, which is not used here.
    using UpdateCerts = std::function<Result<std::string>()>;

    explicit CertsUpdater(UpdateCerts updateCerts, Clock clock = SystemClock(),
                          std::shared_ptr<CycleTimer> timer = nullptr);
    // Ends a running cycle before the refresh operation it uses goes away.
    ~CertsUpdater();
    CertsUpdater(const CertsUpdater&) = delete;
    CertsUpdater& operator=(const CertsUpdater&) = delete;

    void InitUpdater(std::shared_ptr<ConfSettings> config) { updater.InitUpdater(std::move(config)); }
    void StartChecking();
    void StopChecking() { updater.StopChecking(); }

    static bool IsStopSendStatus() { return false; }
    static void SendStatusPause() {}
    static void SendStatusPauseForTime(std::chrono::seconds /*duration*/) {}

    // Whether the last refresh is more than 24 hours old, or unknown.
    bool isCertsNeedUpdate();
    // Saves now as the time of the last refresh.
    VoidResult updateConfigCertsUpdateDate();

    [[nodiscard]] bool IsChecking() const { return updater.IsChecking(); }

private:
    void refreshStep();

    Updater updater;
    UpdateCerts updateCerts;
};

}  // namespace morvik::core
