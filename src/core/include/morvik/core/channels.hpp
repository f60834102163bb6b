// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>

#include "morvik/core/batch_cancel.hpp"
#include "morvik/core/channel.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/core/status.hpp"

namespace morvik::core {

// The channels between the application and the core.
struct Channels {
    // Application -> core during batch signing: a typed key password, taken only by a batch that
    // waits for one at that moment.
    std::shared_ptr<Channel<Secret>> ThreadListenWSocketTo;
    // Application -> core: the user's cancel of the batch signings that run, latched.
    std::shared_ptr<BatchCancel> CancelBatch;
    // Core -> application: status messages, forwarded to the page.
    std::shared_ptr<Channel<ThreadMsgProcessing>> ThreadListenWSocketFrom;
    // Declared for batch signing but never made: batch signing uses ThreadListenWSocketTo.
    std::shared_ptr<Channel<std::string>> ThreadBatchSign;
};

}  // namespace morvik::core
