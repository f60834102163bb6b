/*
 * Turns a command down with an error that quotes its request name.
 */
#include "pending_handler.hpp"

namespace morvik::service {

HandlerResult PendingHandler::Handle(CommandContext& context) {
    return HandlerResult::Failed(Error("the command \"" + context.request.Request + "\" is not available yet"));
}

}  // namespace morvik::service
