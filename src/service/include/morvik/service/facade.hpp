// SPDX-License-Identifier: Apache-2.0
#pragma once

// The core as handed to the application: InitLib assembles it once at start-up, and the facade's
// methods delegate to the controller, the saved-login store or a shared function.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "morvik/core/channels.hpp"
#include "morvik/core/clock.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/update_agent.hpp"
#include "morvik/service/auth.hpp"
#include "morvik/service/controller.hpp"

namespace morvik::service {

// How long "skip the update" pauses the newer-agent notices: 14 days.
inline constexpr std::chrono::hours kSkipUpdatePause{336};

struct InitLibStruct {
    core::Channels Channels;
    std::shared_ptr<service::Controller> Controller;
    std::shared_ptr<service::Auth> Auth;
    // The saved-login store; the controller holds the same one.
    std::shared_ptr<core::ConfSettings> Config;
    std::shared_ptr<core::FilePathes> Paths;

    [[nodiscard]] const core::Channels& GetChannels() const { return Channels; }
    [[nodiscard]] StatusOutcome Connect(const std::string& token) const { return Controller->Connect(token); }
    // Blocks until the connection's command loop ends.
    [[nodiscard]] StatusOutcome StartListen() const { return Controller->StartListen(); }
    VoidResult Disconnect() const { return Controller->Disconnect(); }
    [[nodiscard]] crypto::Outcome<std::string> UpdateCerts(std::stop_token stop) const {
        return Controller->UpdateCerts(std::move(stop));
    }
    // true pauses newer-agent notices for 14 days; false stops them for this run.
    void SkipAgentUpdate(bool forTwoWeeks) const;
    [[nodiscard]] Result<core::UserDataStruct> LoadConfig() const { return Config->LoadConfig(); }
    VoidResult SaveConfig(const core::UserDataStruct& data) const { return Config->Save(data); }
    VoidResult OpenUrl(const std::string& url) const;
    // onStage is told where the update is (from the calling task).
    VoidResult UpdateAgent(const std::string& url, std::function<void(core::UpdateStage)> onStage = {}) const;
};

// Settings of the assembly that tests and benchmarks change; the defaults are the agent's.
struct InitLibOptions {
    core::Clock clock = core::SystemClock();
    Auth::Options auth = {};
    Controller::Options controller = {};
};

// Path of the day's log: the logs folder and the local date at start-up.
std::string DailyLogPath(const core::FilePathes& paths, core::TimePoint now);

// Assembles the core in this order: paths, the day's log, clean-up of temporary files, the
// certificate address list, the process-wide settings, the channels, the saved-login store and
// the controller (with the provider chosen by mode). Never fails as a whole: each step logs its
// problems.
InitLibStruct InitLib(double versionNumber, const std::string& host, const std::string& agentHostName, bool noSSL,
                      const std::string& mode, InitLibOptions options = {});

}  // namespace morvik::service
