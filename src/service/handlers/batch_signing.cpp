#include "batch_signing.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "key_checks.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/x11_windows.hpp"
#include "morvik/service/signing.hpp"

namespace morvik::service {
namespace {

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Wipes a password when the batch ends, on every path.
struct WipedOnExit {
    std::string& secret;
    ~WipedOnExit() { wipe(secret); }
};

core::ErrorWithIntCode cancellation() {
    return core::ErrorWithIntCode{core::USER_CANCELLED_BATCH_SIGN, Error(core::String(core::CANCEL_BATCH_SIGN))};
}

// A check that came to no answer (it could not run or ran out of time) ends the batch: the
// password is neither right nor wrong, and asking again would hang on the same fault.
core::ErrorWithIntCode notVerified(const crypto::ProviderError& reason) {
    return core::ErrorWithIntCode{core::AGENT_INTERNAL_ERROR,
                                  Error("the key and password could not be checked: " + reason.message())};
}

// Waits for "cancel" from the page while the documents are signed. It lives exactly as long as
// the batch: its destructor releases the wait and joins it, so no watcher is ever left to take a
// password or "cancel" meant for a later batch.
class CancelWatcher {
public:
    explicit CancelWatcher(core::Channel<std::string>& fromApplication)
        : thread_([this, &fromApplication](const std::stop_token& stop) {
              auto value = fromApplication.recv(stop);
              if (value && *value == kCancelValue) {
                  cancelled_.store(true);
                  log::info("cancel package sign");
              }
              if (value) wipe(*value);
              ended_.set_value();
          }) {}
    ~CancelWatcher() {
        thread_.request_stop();
        // The release wakes the wait at once; a watcher that does not end soon is reported,
        // and still waited for, so that it never outlives the batch.
        if (endedFuture_.wait_for(kReleaseReport) != std::future_status::ready) {
            log::error("cant close thread - leak memory");
        }
        thread_.join();
    }
    CancelWatcher(const CancelWatcher&) = delete;
    CancelWatcher& operator=(const CancelWatcher&) = delete;

    [[nodiscard]] bool Cancelled() const { return cancelled_.load(); }

private:
    static constexpr auto kReleaseReport = std::chrono::seconds(1);

    std::atomic<bool> cancelled_{false};
    std::promise<void> ended_;
    std::future<void> endedFuture_ = ended_.get_future();
    std::jthread thread_;  // last: it starts once everything it touches exists
};

}  // namespace

std::string KeylessPlaceholderPassword() { return MORVIK_KEYLESS_PASSWORD; }

BatchSignHandler::BatchSignHandler(ActivateOwnWindow activate) : activate_(std::move(activate)) {
    if (!activate_) activate_ = [] { return platform::ActivateProcessWindow(::getpid()); };
}

HandlerResult BatchSignHandler::Handle(CommandContext& context) {
    DocumentSignResponse answer = sendBatchSignatures(context);
    if (answer.Status != status::Ok) return HandlerResult::Reply(answer);
    return HandlerResult::Reply(CompletedBatchResponse{
        .Cmd = std::move(answer.Cmd), .Status = std::move(answer.Status), .Signatures = std::move(answer.Signatures)});
}

DocumentSignResponse BatchSignHandler::sendBatchSignatures(CommandContext& context) {
    log::info("send batch signatures started");
    ServerRequest& request = context.request;
    WipedOnExit wipeRequestPassword{request.Password};
    if (context.mode == "keyless") {
        wipe(request.Password);
        request.Password = KeylessPlaceholderPassword();
        request.IsPassUsed = true;
    }
    const bool anyDocument = !request.DocumentsBytes.empty();
    BatchOutcome outcome = batchSign(context);

    DocumentSignResponse answer{.Cmd = std::string(cmd::BatchSignaturesAnswer)};
    if (outcome.ended) {
        log::error(outcome.ended->ToString(), outcome.ended->Error());
        answer.Status = std::string(status::Error);
        answer.Reason = outcome.ended->ToString();
    } else {
        answer.Status = std::string(status::Ok);
        answer.Signatures = std::move(outcome.results);
        // An empty batch signed nothing, so the last signing stays as it was.
        if (anyDocument) saveLastSignDate(context.config);
    }
    log::info("send batch signatures finished successfully");
    return answer;
}

std::expected<std::string, core::ErrorWithIntCode> BatchSignHandler::askPassword(CommandContext& context) {
    const ServerRequest& request = context.request;
    context.status.send(core::MakeStatusMsg(core::ENTER_KEY, {}, request.ArchiveName));
    if (auto shown = activate_(); !shown) log::error(shown.error());
    for (;;) {
        // Released when the connection ends: a prompt left waiting would take the password
        // typed for a later batch.
        std::optional<std::string> value = context.fromApplication.recv(context.cancel);
        if (!value) {
            log::error("batch password prompt ended: the connection is closed");
            return std::unexpected(cancellation());
        }
        if (*value == kCancelValue) {
            log::info("cancel package sign");
            return std::unexpected(cancellation());
        }
        if (value->empty()) {
            context.status.send(core::MakeStatusMsg(core::UN_CORRECT_PASS));
            continue;
        }
        const std::string& first = request.DocumentsBytes.front().Doc;
        const crypto::KeyCheck check =
            checkKey(context.cancel, context.provider, context.paths, first, request.AgentCertId, *value);
        switch (check.answer) {
            case crypto::KeyCheckAnswer::Ok:
            // Another failure of the trial signature says nothing against the key or the password:
            // each document then reports its own error.
            case crypto::KeyCheckAnswer::Failed:
                return std::move(*value);
            case crypto::KeyCheckAnswer::CarrierMissing:
                wipe(*value);
                context.status.send(core::MakeStatusMsg(core::PRIVATE_KEY_CARRIER_MISSING));
                continue;
            case crypto::KeyCheckAnswer::WrongPassword:
                wipe(*value);
                context.status.send(core::MakeStatusMsg(core::UN_CORRECT_PASS));
                continue;
            case crypto::KeyCheckAnswer::NotChecked:
                wipe(*value);
                if (context.cancel.stop_requested()) return std::unexpected(cancellation());
                return std::unexpected(notVerified(*check.error));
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

    std::string password;
    WipedOnExit wipePassword{password};
    if (request.Password.empty() || !request.IsPassUsed) {
        auto typed = askPassword(context);
        if (!typed) {
            if (typed.error().ErrorCode != core::USER_CANCELLED_BATCH_SIGN) {
                context.status.send(core::MakeStatusMsg(core::BATCH_SIGN_NOT_FINISHED, typed.error().Error()));
            }
            outcome.ended = std::move(typed.error());
            return outcome;
        }
        password = std::move(*typed);
    } else {
        password = request.Password;
    }

    outcome.results.reserve(total);
    {
        CancelWatcher watcher(context.fromApplication);
        for (std::size_t i = 0; i < total; ++i) {
            if (watcher.Cancelled()) {
                log::info("cancel package sign");
                context.status.send(core::MakeStatusMsg(core::CANCEL_BATCH_SIGN));
                outcome.results.clear();
                outcome.ended = cancellation();
                return outcome;
            }
            // A batch whose connection has ended is not answered: stop rather than sign the rest.
            if (context.cancel.stop_requested()) {
                log::error("batch signing stopped: the connection is closed");
                outcome.results.clear();
                outcome.ended = cancellation();
                return outcome;
            }
            BatchDoc& doc = request.DocumentsBytes[i];
            SignedDocument signedDoc = signFile(context, doc.Doc, request.AgentCertId, password);
            BatchSignDoc result{.Id = doc.Id};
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
            }
            outcome.results.push_back(std::move(result));
            context.status.send(
                core::MakeStatusMsg(core::COUNT_OF_SIGN_DOCS, {}, fmt::format("Подписание {}/{}", i + 1, total)));
        }
        context.status.send(core::MakeStatusMsg(core::AWAITING_SERVER_RESPONSE));
    }  // the watcher is released and gone here, on every path
    return outcome;
}

}  // namespace morvik::service
