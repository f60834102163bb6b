#include "morvik/core/updater.hpp"

#include <utility>

#include "morvik/core/log.hpp"

namespace morvik::core {

bool SteadyCycleTimer::WaitForStop(Channel<bool>& exitChan, std::chrono::milliseconds interval) {
    if (exitChan.recv_for(interval)) return true;
    // A closed channel can never carry the signal again: treat it as one instead of spinning.
    return exitChan.closed();
}

// ---- Updater --------------------------------------------------------------------------------

Updater::Updater(Clock clock, std::shared_ptr<CycleTimer> timer)
    : clock_(std::move(clock)), timer_(timer ? std::move(timer) : std::make_shared<SteadyCycleTimer>()) {}

Updater::~Updater() {
    StopChecking();
}

void Updater::InitUpdater(std::shared_ptr<ConfSettings> store) {
    std::call_once(once, [&] {
        exitChan = std::make_shared<Channel<bool>>();
        config = std::move(store);
    });
}

void Updater::StartChecking(Check check) {
    std::lock_guard lock(control_);
    if (!exitChan) {
        log::error("Periodic check cannot start: the checker is not initialised");
        return;
    }
    if (cycleCheckingIsActive.load()) exitChan->send(true);
    // The old cycle has taken the signal; joining makes sure it has marked itself stopped before
    // the new one counts as running.
    if (cycle_.joinable()) cycle_.join();
    // Marked here rather than on the new task, so that a StopChecking or StartChecking right after
    // this call always sees the cycle.
    cycleCheckingIsActive.store(true);
    cycle_ = std::jthread([this, check = std::move(check)] { runCycle(check); });
}

void Updater::StopChecking() {
    std::lock_guard lock(control_);
    if (cycleCheckingIsActive.load()) exitChan->send(true);
    if (cycle_.joinable()) cycle_.join();
}

void Updater::runCycle(const Check& check) {
    runCheck(check);
    while (!timer_->WaitForStop(*exitChan, kCheckInterval)) {
        runCheck(check);
    }
    cycleCheckingIsActive.store(false);
}

void Updater::runCheck(const Check& check) {
    if (auto result = check(); !result) log::error(result.error());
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
    updater.StopChecking();
}

void CertsUpdater::StartChecking() {
    updater.StartChecking([this]() -> VoidResult {
        refreshStep();
        return {};
    });
}

void CertsUpdater::refreshStep() {
    if (!isCertsNeedUpdate()) return;
    if (auto refreshed = updateCerts(); !refreshed) log::error(refreshed.error());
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
