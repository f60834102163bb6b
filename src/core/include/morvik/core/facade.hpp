#pragma once

#include <memory>
#include <string>

#include "morvik/core/channel.hpp"
#include "morvik/core/clock.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/status.hpp"

namespace morvik::core {

// The channels between the application and the core.
struct Channels {
    // Application -> core during batch signing: the typed key password or "cancel".
    std::shared_ptr<Channel<std::string>> ThreadListenWSocketTo;
    // Core -> application: status messages, forwarded to the page.
    std::shared_ptr<Channel<ThreadMsgProcessing>> ThreadListenWSocketFrom;
    // Declared for batch signing but never made: batch signing uses ThreadListenWSocketTo.
    std::shared_ptr<Channel<std::string>> ThreadBatchSign;
};

// The core as handed to the application.
struct InitLibStruct {
    Channels channels;
    std::shared_ptr<FilePathes> paths;
    // The saved-login store; the connection controller holds the same one.
    std::shared_ptr<ConfSettings> Config;

    [[nodiscard]] const Channels& GetChannels() const { return channels; }
};

// Path of the day's log: the logs folder and the local date at start-up.
std::string DailyLogPath(const FilePathes& paths, TimePoint now);

// Assembles the core: paths, the day's log, temporary files, the certificate address list,
// the process-wide settings, the channels and the saved-login store. Never fails as a whole: each step logs its
// problems.
InitLibStruct InitLib(double versionNumber, const std::string& host, const std::string& agentHostName, bool noSSL,
                      const std::string& mode, const Clock& clock = SystemClock());

}  // namespace morvik::core
