#pragma once

#include <string>

#include "morvik/service/command_handler.hpp"

namespace morvik::service {

// Stands in for a command whose handler this build does not have yet: the command is answered
// with the generic error answer (50000), and the log says which command it was.
class PendingHandler final : public CommandHandler {
public:
    explicit PendingHandler(std::string errorLogText) : errorLogText_(std::move(errorLogText)) {}
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return errorLogText_; }

private:
    std::string errorLogText_;
};

}  // namespace morvik::service
