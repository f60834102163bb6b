// SPDX-License-Identifier: Apache-2.0
#include "batch_signing.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "key_checks.hpp"
#include "morvik/core/batch_cancel.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/platform/x11_windows.hpp"
#include "morvik/service/signing.hpp"

namespace morvik::service {
namespace {

// Wipes the service's password when the batch ends, on every path.
struct WipedOnExit {
    std::string& secret;
    ~WipedOnExit() { core::Wipe(secret); }
};

core::ErrorWithIntCode cancellation() {
    return core::ErrorWithIntCode{core::USER_CANCELLED_BATCH_SIGN, Error(core::String(core::CANCEL_BATCH_SIGN))};
}

// A check that came to no answer (it could not run or ran out of time) ends the batch: the
// password is neither right nor wrong, and asking again would only meet the same fault.
// The provider's answer when it is the locked password, which ends the batch: no retyping helps.
std::optional<core::ErrorWithIntCode> lockedPassword(const std::optional<crypto::ProviderError>& error) {
    const crypto::CPError* cp = error ? error->AsCPError() : nullptr;
    if (cp == nullptr || cp->StatusCode != crypto::kLockedPasswordCode) return std::nullopt;
    return core::ErrorWithIntCode{cp->StatusCode, Error(fmt::format("{}: {}", cp->StatusCode, cp->Text))};
}

core::ErrorWithIntCode notVerified(const crypto::ProviderError& reason) {
    return core::ErrorWithIntCode{core::AGENT_INTERNAL_ERROR,
                                  Error("the key and password could not be checked: " + reason.message())};
}

// The end of a batch that its stop ended: the user's cancel (confirmed to the page) or the end of
// the connection (not answered).
core::ErrorWithIntCode stopped(CommandContext& context, const core::BatchCancel::Scope& stop) {
    if (stop.Cancelled()) {
        log::info("cancel package sign");
        context.status.send(core::MakeStatusMsg(core::CANCEL_BATCH_SIGN));
    } else {
        log::error("batch signing stopped: the connection is closed");
    }
    return cancellation();
}

}  // namespace

std::string KeylessPlaceholderPassword() { return MORVIK_KEYLESS_PASSWORD; }

ActivateOwnWindow ActivateThisProcessWindow() {
    return [] { return platform::ActivateProcessWindow(::getpid()); };
}

BatchSignHandler::BatchSignHandler(ActivateOwnWindow activate) : activate_(std::move(activate)) {
    if (!activate_) activate_ = ActivateThisProcessWindow();
}

HandlerResult BatchSignHandler::Handle(CommandContext& context) {
    DocumentSignResponse answer = sendBatchSignatures(context);
    // An empty batch leaves the list out, as the record's omitted-when-empty key says.
    if (answer.Status != status::Ok || answer.Signatures.empty()) return HandlerResult::Reply(answer);
    return HandlerResult::Reply(CompletedBatchResponse{
        .Cmd = std::move(answer.Cmd), .Status = std::move(answer.Status), .Signatures = std::move(answer.Signatures)});
}

DocumentSignResponse BatchSignHandler::sendBatchSignatures(CommandContext& context) {
    log::info("send batch signatures started");
    ServerRequest& request = context.request;
    WipedOnExit wipeRequestPassword{request.Password};
    if (context.mode == "keyless") {
        core::Wipe(request.Password);
        request.Password = KeylessPlaceholderPassword();
        request.IsPassUsed = true;
    }
    BatchOutcome outcome = batchSign(context);

    DocumentSignResponse answer{.Cmd = std::string(cmd::BatchSignaturesAnswer)};
    if (outcome.ended) {
        log::error(outcome.ended->ToString(), outcome.ended->Error());
        answer.Status = std::string(status::Error);
        answer.Reason = outcome.ended->ToString();
    } else {
        answer.Status = std::string(status::Ok);
        answer.Signatures = std::move(outcome.results);
    }
    log::info("send batch signatures finished successfully");
    return answer;
}

std::expected<core::Secret, core::ErrorWithIntCode> askPassword(CommandContext& context,
                                                                const core::BatchCancel::Scope& stop,
                                                                bool pinOnReader, std::string_view document,
                                                                const ActivateOwnWindow& activate) {
    const ServerRequest& request = context.request;
    // The window comes forward before the prompt is shown: the page offers a typed password only
    // to a task that waits for it at that moment, and bringing the window forward can take a
    // while (a search of the display's windows), during which the prompt would already take input.
    if (activate) {
        if (auto shown = activate(); !shown) log::error(shown.error());
    }
    context.status.send(
        core::MakeStatusMsg(pinOnReader ? core::ENTER_PIN_ON_READER : core::ENTER_KEY, {}, request.ArchiveName));
    for (;;) {
        // Released by the user's cancel and when the connection ends: a prompt left waiting would
        // take the password typed for a later batch.
        std::optional<core::Secret> typed = context.fromApplication.recv(stop.Token());
        if (!typed) {
            if (!stop.Token().stop_requested()) log::error("batch password prompt ended: the channel is closed");
            return std::unexpected(stopped(context, stop));
        }
        if (pinOnReader) {
            // The answer is only the go-ahead: whatever came with it is not the PIN.
            typed = core::Secret();
        } else if (typed->Empty()) {
            context.status.send(core::MakeStatusMsg(core::UN_CORRECT_PASS));
            continue;
        }
        const crypto::KeyCheck check =
            checkKey(stop.Token(), context.provider, context.paths, document, request.AgentCertId, typed->Text());
        // A cancel during the check wins over its answer.
        if (stop.Token().stop_requested()) return std::unexpected(stopped(context, stop));
        if (auto locked = lockedPassword(check.error)) {
            context.status.send(core::MakeStatusMsg(core::BATCH_SIGN_NOT_FINISHED, locked->Error()));
            return std::unexpected(std::move(*locked));
        }
        switch (check.answer) {
            case crypto::KeyCheckAnswer::Ok:
            // Another failure of the trial signature says nothing against the key or the password:
            // each document then reports its own error.
            case crypto::KeyCheckAnswer::Failed:
                return std::move(*typed);
            case crypto::KeyCheckAnswer::CarrierMissing:
                context.status.send(core::MakeStatusMsg(core::PRIVATE_KEY_CARRIER_MISSING));
                continue;
            case crypto::KeyCheckAnswer::WrongPassword:
                context.status.send(core::MakeStatusMsg(core::UN_CORRECT_PASS));
                continue;
            case crypto::KeyCheckAnswer::NotChecked: {
                auto error = notVerified(*check.error);
                context.status.send(core::MakeStatusMsg(core::BATCH_SIGN_NOT_FINISHED, error.Error()));
                return std::unexpected(std::move(error));
            }
        }
    }
}

BatchOutcome BatchSignHandler::batchSign(CommandContext& context) {
    ServerRequest& request = context.request;
    BatchOutcome outcome;
    const auto total = request.DocumentsBytes.size();
    // Nothing to sign and nothing to check a password against: no prompt.
    if (total == 0) {
        context.status.send(core::MakeStatusMsg(core::AWAITING_SERVER_RESPONSE));
        return outcome;
    }

    // Taken before the prompt is shown, so that every cancel the user can give reaches this batch.
    const core::BatchCancel::Scope stop(context.batchCancel, context.cancel);
    core::Secret typed;
    // The service's password cannot stand in for a PIN typed on the reader: the user is asked to go on.
    auto cert = context.provider.FindCert(request.AgentCertId);
    const bool pinOnReader = cert && context.provider.PinEnteredOnReader(context.provider.KeyIdOf(**cert));
    // The key check and every document under one hold of the key (one login on a token).
    const std::shared_ptr<void> hold = cert ? context.provider.HoldKey(context.provider.KeyIdOf(**cert)) : nullptr;
    const bool asks = pinOnReader || request.Password.empty() || !request.IsPassUsed;
    if (asks) {
        auto password = askPassword(context, stop, pinOnReader, request.DocumentsBytes.front().Doc, activate_);
        if (!password) {
            outcome.ended = std::move(password.error());
            return outcome;
        }
        typed = std::move(*password);
    }
    const std::string& password = asks ? typed.Text() : request.Password;

    // The documents are signed under the batch's stop: a cancel also ends the signature under way.
    CommandContext signing = context;
    signing.cancel = stop.Token();
    outcome.results.reserve(total);
    bool anySigned = false;
    for (std::size_t i = 0; i < total; ++i) {
        if (stop.Token().stop_requested()) {
            outcome.results.clear();
            outcome.ended = stopped(context, stop);
            return outcome;
        }
        BatchDoc& doc = request.DocumentsBytes[i];
        SignedDocument signedDoc = signFile(signing, doc.Doc, request.AgentCertId, password, SignDate::LeaveToCaller);
        BatchSignDoc result{.Id = doc.Id};
        if (signedDoc.error && signedDoc.error->ErrorCode == crypto::kLockedPasswordCode) {
            // A locked password fails every document alike: the batch ends here, saying why.
            context.status.send(core::MakeStatusMsg(core::BATCH_SIGN_NOT_FINISHED, signedDoc.error->Error()));
            outcome.results.clear();
            outcome.ended = std::move(signedDoc.error);
            return outcome;
        }
        if (signedDoc.error) {
            log::error("document id:", doc.Id, signedDoc.error->Error());
            result.Status = std::string(status::Error);
            result.Error = signedDoc.error->Error();
            result.ErrorCode = signedDoc.error->ErrorCode;
            result.RawCommandLine = std::move(signedDoc.logText);
        } else {
            log::info("document id:", doc.Id, "signing success");
            result.Status = std::string(status::Ok);
            result.Signature = std::move(signedDoc.signature);
            anySigned = true;
        }
        outcome.results.push_back(std::move(result));
        context.status.send(
            core::MakeStatusMsg(core::COUNT_OF_SIGN_DOCS, {}, fmt::format("Подписание {}/{}", i + 1, total)));
    }
    // The last document may have been cut short by a cancel: then nothing of the batch is sent.
    if (stop.Token().stop_requested()) {
        outcome.results.clear();
        outcome.ended = stopped(context, stop);
        return outcome;
    }
    // Only a batch that signed something is a signing; saved before the status, which carries it.
    if (anySigned) saveLastSignDate(context.config);
    context.status.send(core::MakeStatusMsg(core::AWAITING_SERVER_RESPONSE));
    return outcome;
}

}  // namespace morvik::service
