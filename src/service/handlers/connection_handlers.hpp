// SPDX-License-Identifier: Apache-2.0
#pragma once

// Commands of the command loop itself: the service's answers to the agent's own "get_version"
// and the confirmation of batch results.

#include "morvik/service/command_handler.hpp"

namespace morvik::service {

// "get_version": the message read again as GetAgentVersionResponse, then the version check.
class GetVersionHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: unmarshal"; }
};

// "batch_signatures_results": FINISH_BATCH_SIGN for status "ok", else BATCH_SIGN_NOT_FINISHED.
class BatchResultsHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: unmarshal"; }
};

}  // namespace morvik::service
