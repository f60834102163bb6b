// SPDX-License-Identifier: Apache-2.0
#pragma once

// Batch signing ("get_batch_signatures"): one certificate, many documents of one archive. Unless
// the service supplies the password, the page is asked for it (ENTER_KEY) and each typed password
// is tried once on the first document (a key whose PIN is typed on the reader's own pad is always
// prompted for, with ENTER_PIN_ON_READER: the page's go-ahead starts each try); then every document is signed in order with progress after
// each. The user's cancel is latched for the batch (core::BatchCancel) and ends it at its next
// step, also while the key is being checked.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvik/core/batch_cancel.hpp"
#include "morvik/core/error.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/core/status.hpp"
#include "morvik/service/command_handler.hpp"

namespace morvik::service {

// The password a "keyless" agent uses for every batch (a build setting); the test provider, which
// that mode runs on, ignores passwords.
std::string KeylessPlaceholderPassword();

// The signed documents in order, or the error that ended the batch without results: the
// cancellation (50019), or a key check that came to no answer (50000).
struct BatchOutcome {
    std::vector<BatchSignDoc> results;
    std::optional<core::ErrorWithIntCode> ended;
};

// Brings the agent's own window to the front when the password is asked for.
using ActivateOwnWindow = std::function<VoidResult()>;

// The key password asked for on the page (or the console, or -passwordFd): ENTER_KEY (with the
// archive's name) or, with the PIN typed on the reader, ENTER_PIN_ON_READER, after which each
// answer is checked once against the key on `document` (Base64) until one is accepted. Returns the
// accepted password (empty with the PIN typed on the reader), or the error that ends the prompt:
// the cancellation (the user's, confirmed with CANCEL_BATCH_SIGN, or the connection's end) or a key
// check that came to no answer. Empty answers and wrong passwords are asked again; a missing
// carrier is reported and waited for.
std::expected<core::Secret, core::ErrorWithIntCode> askPassword(CommandContext& context,
                                                                const core::BatchCancel::Scope& stop,
                                                                bool pinOnReader, std::string_view document,
                                                                const ActivateOwnWindow& activate);

// The default: the window of this process, through the platform layer.
ActivateOwnWindow ActivateThisProcessWindow();

class BatchSignHandler final : public CommandHandler {
public:
    using ActivateOwnWindow = service::ActivateOwnWindow;

    // The default activates the window of this process through the platform layer.
    explicit BatchSignHandler(ActivateOwnWindow activate = {});

    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: send batch signatures"; }

private:
    DocumentSignResponse sendBatchSignatures(CommandContext& context);
    BatchOutcome batchSign(CommandContext& context);

    ActivateOwnWindow activate_;
};

}  // namespace morvik::service
