// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/updater.hpp"

#include <utility>

#include "morvik/core/log.hpp"

namespace morvik::core {

bool SteadyCycleTimer::WaitForStop(const std::stop_token& stop, std::chrono::milliseconds interval) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    woken.wait_for(lock, stop, interval, [] { return false; });
    return stop.stop_requested();
}

// ---- Updater --------------------------------------------------------------------------------

Updater::Updater(Clock clock, std::shared_ptr<CycleTimer> timer)
    : clock_(std::move(clock)), timer_(timer ? std::move(timer) : std::make_shared<SteadyCycleTimer>()) {}

Updater::~Updater() {
    Join();
}

void Updater::Join() {
    std::jthread last;
    {
        std::lock_guard lock(control_);
        cycleCheckingIsActive.store(false);
        last = std::move(cycle_);
    }
    // The cycles use this object: each joins the one before it, so this waits for them all.
    if (last.joinable()) {
        last.request_stop();
        last.join();
    }
}

void Updater::InitUpdater(std::shared_ptr<ConfSettings> store) {
    std::call_once(once, [&] {
        initialised_.store(true);
        config = std::move(store);
    });
}

void Updater::StartChecking(Check check) {
    std::lock_guard lock(control_);
    if (!initialised_.load()) {
        log::error("Periodic check cannot start: the checker is not initialised");
        return;
    }
    std::jthread previous = std::move(cycle_);
    if (previous.joinable()) previous.request_stop();
    {
        std::lock_guard alive(aliveMu_);
        ++aliveCycles_;
    }
    // Marked here rather than on the new task, so that a StopChecking or StartChecking right after
    // this call always sees the cycle.
    cycleCheckingIsActive.store(true);
    cycle_ = std::jthread([this, previous = std::move(previous), check = std::move(check)](
                              const std::stop_token& stop) mutable { runCycle(stop, std::move(previous), check); });
}

void Updater::StopChecking() {
    std::lock_guard lock(control_);
    cycleCheckingIsActive.store(false);
    if (cycle_.joinable()) cycle_.request_stop();
}

bool Updater::WaitStopped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(aliveMu_);
    return aliveChanged_.wait_for(lock, timeout, [&] { return aliveCycles_ == 0; });
}

void Updater::runCycle(const std::stop_token& stop, std::jthread previous, const Check& check) {
    // The previous cycle has been told to stop; its check in progress ends first.
    if (previous.joinable()) previous.join();
    runCheck(check, stop);
    while (!timer_->WaitForStop(stop, kCheckInterval)) {
        runCheck(check, stop);
    }
    std::lock_guard alive(aliveMu_);
    --aliveCycles_;
    aliveChanged_.notify_all();
}

void Updater::runCheck(const Check& check, const std::stop_token& stop) {
    if (auto result = check(stop); !result) log::error(result.error());
}

bool Updater::IsStopSendStatus() {
    if (stopSendStatus.load()) return true;
    if (!config) return false;
    auto data = config->LoadConfig();
    if (!data) {
        log::error("Cannot read the pause of update notices:", data.error());
        return false;
    }
    const std::string& until = data->Updater.TimeOffset;
    if (until.empty()) return false;
    auto pausedUntil = ParseLocal(until, kSavedDateLayout);
    if (!pausedUntil) {
        log::errorf("Cannot read the pause date of update notices \"{}\": expected year.month.day", until);
        return false;
    }
    return *pausedUntil > clock_();
}

void Updater::SendStatusPause() {
    stopSendStatus.store(true);
}

void Updater::SendStatusPauseForTime(std::chrono::seconds duration) {
    if (!config) {
        log::error("Cannot pause update notices: the checker is not initialised");
        return;
    }
    const std::string until = FormatLocal(clock_() + duration, kSavedDateLayout);
    auto saved = config->Update([&](UserDataStruct& data) { data.Updater.TimeOffset = until; });
    if (!saved) log::error("Cannot save the pause of update notices:", saved.error());
}

// ---- CertsUpdater ---------------------------------------------------------------------------

CertsUpdater::CertsUpdater(UpdateCerts refresh, Clock clock, std::shared_ptr<CycleTimer> timer)
    : updater(std::move(clock), std::move(timer)), updateCerts(std::move(refresh)) {}

CertsUpdater::~CertsUpdater() {
    // The cycle calls updateCerts, a member of this object: it must have ended before it goes.
    updater.Join();
}

void CertsUpdater::StartChecking() {
    updater.StartChecking([this](const std::stop_token& stop) -> VoidResult {
        refreshStep(stop);
        return {};
    });
}

void CertsUpdater::refreshStep(const std::stop_token& stop) {
    // A cycle told to stop before its step starts nothing; the next connection checks again.
    if (stop.stop_requested() || !isCertsNeedUpdate()) return;
    if (auto refreshed = updateCerts(stop); !refreshed) log::error(refreshed.error());
    // A refresh ended by the stop is not a refresh: it is due again at the next connection.
    if (stop.stop_requested()) {
        log::info("Certificate update stopped: the connection has ended");
        return;
    }
    // Saved even after a failed refresh, so that it is not retried before the next due time.
    if (auto saved = updateConfigCertsUpdateDate(); !saved) log::error(saved.error());
}

bool CertsUpdater::isCertsNeedUpdate() {
    auto config = updater.Config();
    if (!config) return true;
    auto data = config->LoadConfig();
    if (!data) {
        log::error("Cannot read the time of the last certificate update:", data.error());
        return true;
    }
    const std::string& last = data->LastCertUpdate;
    auto lastUpdate = ParseLocal(last, kSavedTimeLayout);
    if (!lastUpdate) {
        log::errorf(
            "Cannot read the time of the last certificate update \"{}\": expected year.month.day "
            "hours:minutes:seconds",
            last);
        return true;
    }
    return updater.Now() - *lastUpdate > kCertsRefreshAge;
}

VoidResult CertsUpdater::updateConfigCertsUpdateDate() {
    log::info("Update config certs update date");
    VoidResult result;
    if (auto config = updater.Config(); !config) {
        result = fail("the certificate checker is not initialised");
    } else {
        const std::string now = FormatLocal(updater.Now(), kSavedTimeLayout);
        auto saved = config->Update([&](UserDataStruct& data) { data.LastCertUpdate = now; });
        if (!saved) result = std::unexpected(saved.error());
    }
    if (result) {
        log::info("Update config certs update date done");
    } else {
        log::error("Update config certs update date finish with error:", result.error());
    }
    return result;
}

}  // namespace morvik::core
