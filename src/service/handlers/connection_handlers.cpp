// SPDX-License-Identifier: Apache-2.0
#include "connection_handlers.hpp"

#include "morvik/core/log.hpp"
#include "morvik/service/controller.hpp"

namespace morvik::service {

// A message that decodes is passed on to the controller and one that doesn't is dropped; either
// way nothing goes back to the service.
HandlerResult GetVersionHandler::Handle(CommandContext& context) {
    auto answer = DecodeMessage<GetAgentVersionResponse>(context.rawMessage);
    if (!answer) {
        // Logged only: a message that is no version answer gets no answer and no check.
        log::error(ErrorLogText(), answer.error());
        return HandlerResult::NoAnswer();
    }
    context.controller.checkGetActualVersion(*answer);
    return HandlerResult::NoAnswer();
}

HandlerResult BatchResultsHandler::Handle(CommandContext& context) {
    auto results = DecodeMessage<GetBatchSignStatus>(context.rawMessage);
    if (!results) {
        log::error(ErrorLogText(), results.error());
        return HandlerResult::NoAnswer();
    }
    // If encoding for the log fails, only the logged text is empty and the status below is still
    // sent.
    log::info("batch signatures results:", EncodeMessage(*results).value_or(""));
    // Any status other than ok, an empty one included, reports the batch as not finished.
    context.status.send(
        core::MakeStatusMsg(results->Status == status::Ok ? core::FINISH_BATCH_SIGN : core::BATCH_SIGN_NOT_FINISHED));
    return HandlerResult::NoAnswer();
}

}  // namespace morvik::service
