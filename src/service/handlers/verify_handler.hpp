// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "morvik/service/command_handler.hpp"

namespace morvik::service {

// "signature_verify": verifies each signature of the command against its document, in order, and
// answers with each verification's log text (the verdict is in it; the agent does not judge). A
// signature that cannot be stored leaves no item. Stops between two signatures once the service
// has logged out.
class SignVerifyHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: sign verify"; }
};

}  // namespace morvik::service
