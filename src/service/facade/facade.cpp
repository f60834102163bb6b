// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/facade.hpp"

#include "morvik/core/log.hpp"
#include "morvik/crypto/avcmut4.hpp"
#include "morvik/core/open_url.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/core/update_agent.hpp"

namespace morvik::service {

// Assembles the service for the application and forwards the user's actions to it. InitLib builds
// paths, log, settings, channels, authorisation and controller in that order, since later parts
// use earlier ones, and returns them in one struct. The methods then pass work to the controller
// or to the core functions.
void InitLibStruct::SkipAgentUpdate(bool forTwoWeeks) const {
    if (forTwoWeeks) {
        Controller->SendStatusPauseForTime(kSkipUpdatePause);
    } else {
        Controller->SendStatusPause();
    }
}

VoidResult InitLibStruct::OpenUrl(const std::string& url) const {
    return core::OpenUrl(url);
}

VoidResult InitLibStruct::UpdateAgent(const std::string& url, std::function<void(core::UpdateStage)> onStage) const {
    // Downloads go to the agent's own temporary folder, which every start empties.
    core::UpdateOptions options = core::DefaultUpdateOptions();
    options.downloadDir = Paths->GetTempDir();
    // The caller's callback is moved in, and UpdateAgent receives the stages through the options.
    options.onStage = std::move(onStage);
    return core::UpdateAgent(url, options);
}

// If the log folder is /a/logs and FileDate gives D, the result is /a/logs/D.csv. The time is a
// parameter, so the name follows the clock passed in.
std::string DailyLogPath(const core::FilePathes& paths, core::TimePoint now) {
    return paths.GetLogPath() + "/" + core::FileDate(now) + ".csv";
}

InitLibStruct InitLib(double versionNumber, const std::string& host, const std::string& agentHostName, bool noSSL,
                      const std::string& mode, InitLibOptions options) {
    InitLibStruct lib;
    lib.Paths = core::FilePathes::InitBasePathes(options.clock);
    // The log opens right after the paths, which give its folder, so that the steps below can
    // write to it.
    log::InitLogs(DailyLogPath(*lib.Paths, options.clock()));
    lib.Paths->DeleteTempFiles();
    (void)lib.Paths->CreateFileUrlsForUpdateCerts();  // logged inside; a refresh later finds the old list
    // Must precede the log line below, which reads the host and schemes back from the settings.
    core::InitGlobalVariables(versionNumber, host, agentHostName, noSSL);
    log::infof("Service host {} ({}, {}), agent host name {}", core::Settings().ServiceHost, core::Settings().HttpScheme,
               core::Settings().WsScheme, core::Settings().AgentHostName);
    // The channels are shared pointers: the copy given to the controller and the one returned in
    // lib refer to the same queues and the same cancel object.
    lib.Channels.ThreadListenWSocketTo = std::make_shared<core::Channel<core::Secret>>();
    lib.Channels.CancelBatch = std::make_shared<core::BatchCancel>();
    lib.Channels.ThreadListenWSocketFrom = std::make_shared<core::Channel<core::ThreadMsgProcessing>>();
    lib.Config = std::make_shared<core::ConfSettings>(lib.Paths->GetFileSettingsPath());
    lib.Auth = std::make_shared<service::Auth>(std::move(options.auth));
    // The modes that run the signing utility get the utility provider for the agent's files.
    if (!options.controller.utilityProvider) options.controller.utilityProvider = crypto::AvCmUt4Builder(lib.Paths);
    lib.Controller =
        Controller::InitController(lib.Channels, lib.Config, lib.Paths, mode, lib.Auth, std::move(options.controller));
    return lib;
}

}  // namespace morvik::service
