#pragma once

#include <memory>
#include <string>

#include "morvik/core/channel.hpp"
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

}  // namespace morvik::core
