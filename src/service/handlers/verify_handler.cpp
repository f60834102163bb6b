// SPDX-License-Identifier: Apache-2.0
#include "verify_handler.hpp"

#include <memory>

#include "morvik/core/log.hpp"
#include "morvik/service/signing.hpp"

namespace morvik::service {

// Writes the Base64 document to a temporary file once, then runs the provider on that file with
// each signature in turn, collecting the returned texts in one answer. An error from finish fails
// the whole command, whereas trouble with a single signature is logged and the loop goes on.
HandlerResult SignVerifyHandler::Handle(CommandContext& context) {
    log::info("SignVerify start");
    ServerRequest& request = context.request;
    SignVerifyResponse answer{.Cmd = std::string(cmd::SignatureVerifyAnswer)};
    // Captures by reference, so on failure the log still shows the results gathered so far, though
    // the returned error carries none of them.
    const auto finish = [&](std::optional<Error> error) {
        const std::string answerText = EncodeMessage(answer).value_or("");
        if (error) {
            log::error("SignVerify finish with error:", *error, "SignVerify Response:", answerText);
            return HandlerResult::Failed(std::move(*error));
        }
        log::info("SignVerify Response:", answerText, "SignVerify done");
        return HandlerResult::Reply(answer);
    };

    auto document = createDownloadFile(context.paths, request.DocumentBytes);
    request.DocumentBytes = std::string();  // on disk now, or unusable
    if (!document) {
        log::error(document.error());
        return finish(document.error());
    }
    for (std::string& signatureText : request.Signatures) {
        auto signature = createDownloadFile(context.paths, signatureText);
        signatureText = std::string();
        if (!signature) {
            log::error(signature.error());
            // Later results move up: if the second of three signatures fails here, the third's
            // result is at index 1.
            continue;
        }
        auto logFile = TempFile::Create(context.paths.GetTempDir(), "file.", ".dat");
        if (!logFile) {
            log::error(logFile.error());
            continue;
        }
        (void)(*logFile)->Close();
        auto verified = context.provider.SignVerify(context.cancel, (*document)->Path(), (*signature)->Path(),
                                                   (*logFile)->Path());
        if (!verified.ok()) log::error(*verified.error);
        // Also reached after a failed verification, whose text is still added.
        answer.Result.push_back(
            SignVerifyArrays{.ValueType = std::string(RawCommandLineValueType), .Value = std::move(verified.value)});
        logFile->reset();
        signature->reset();
        // Checked only after a verification, so a flag set during the last one still turns the
        // command into an error.
        if (context.stopProcessing.load()) return finish(Error("command stop processing"));
    }
    document->reset();
    return finish(std::nullopt);
}

}  // namespace morvik::service
