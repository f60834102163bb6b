// SPDX-License-Identifier: Apache-2.0
#pragma once

// One handler per service command, behind one interface. The command loop decodes a command,
// finds its handler in the dispatch table (dispatch_table.hpp) and runs it on a task of its own
// with a CommandContext; the handler returns at most one answer, or an error. The loop then
// writes the answer (or, for an error, the generic {"cmd":"error","value":"50000: ..."} answer)
// on the connection the command came from, unless that connection has ended meanwhile.
//
// Adding a command is adding a handler class and one row in the table.

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "morvik/core/batch_cancel.hpp"
#include "morvik/core/channel.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/error.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/core/status.hpp"
#include "morvik/crypto/provider.hpp"
#include "morvik/service/protocol.hpp"

namespace morvik::service {

class Controller;

// Everything a handler may use. All references outlive the handler's run.
struct CommandContext {
    // The decoded command and the raw message it came in (only for the commands that read the
    // message a second time as their own record: "get_version", "batch_signatures_results"; empty
    // for the others). The command task owns the request: a handler may release a large field
    // (the document) as soon as it no longer needs it.
    ServerRequest& request;
    std::string_view rawMessage;

    // The signature provider of the process; it serialises its own utility runs.
    crypto::CryptoProvider& provider;
    // Core -> application status messages. send() waits until the application takes the message.
    core::Channel<core::ThreadMsgProcessing>& status;
    // Application -> core: the key password typed on the page (batch signing).
    core::Channel<core::Secret>& fromApplication;
    // The user's cancel of the batch signings that run (latched; see core::BatchCancel).
    core::BatchCancel& batchCancel;
    // The saved login; use Update() for load-change-save.
    core::ConfSettings& config;
    // The agent's folders; temporary files go to paths.GetTempDir().
    const core::FilePathes& paths;
    // Process-wide settings (version, host, agent host name, schemes).
    const core::GlobalSettings& settings;
    // The start-up mode ("fake", "keyless", "avcmut4"...).
    std::string_view mode;

    // Fires when the command loop this command came from ends: a long handler stops early and
    // hands it to the provider so that a running utility is terminated.
    std::stop_token cancel;
    // Set by "logout" and cleared by every received command; the verification handler stops
    // between two signatures while it is set.
    const std::atomic<bool>& stopProcessing;

    // The controller, for the few commands that act on the connection itself ("get_version").
    Controller& controller;
};

// The form of an answer that the log shows: signatures and archives are replaced by their
// length, so that no signature (and no megabytes of Base64) reach the log. Answers without such
// fields are logged as they are sent.
template <class T>
const T& ForLog(const T& record) {
    return record;
}
DocumentSignResponse ForLog(const DocumentSignResponse& record);
CompletedBatchResponse ForLog(const CompletedBatchResponse& record);
GetLogsCertificatesResponse ForLog(const GetLogsCertificatesResponse& record);

// An answer encoded for the wire, or the encoder's failure (then the loop sends the fixed
// encode-failure text instead), with the text the log shows for it.
class Answer {
public:
    template <core::json::Record T>
    static Answer Of(const T& record) {
        Result<std::string> encoded = EncodeMessage(record);
        std::string logText;
        if constexpr (std::is_same_v<decltype(ForLog(record)), const T&>) {
            logText = encoded.value_or("");
        } else {
            logText = EncodeMessage(ForLog(record)).value_or("");
        }
        return Answer(std::move(encoded), std::move(logText));
    }
    [[nodiscard]] const Result<std::string>& Encoded() const { return encoded_; }
    [[nodiscard]] const std::string& LogText() const { return logText_; }

private:
    Answer(Result<std::string> encoded, std::string logText)
        : encoded_(std::move(encoded)), logText_(std::move(logText)) {}
    Result<std::string> encoded_;
    std::string logText_;
};

// What a handler leaves: an answer, nothing, or an error (answered with the generic 50000 answer;
// any answer it prepared is dropped).
struct HandlerResult {
    std::optional<Answer> answer;
    std::optional<Error> error;

    template <core::json::Record T>
    static HandlerResult Reply(const T& record) {
        return {Answer::Of(record), std::nullopt};
    }
    static HandlerResult NoAnswer() { return {}; }
    static HandlerResult Failed(Error error) { return {std::nullopt, std::move(error)}; }
};

class CommandHandler {
public:
    virtual ~CommandHandler() = default;

    // Runs the command. Called on the command's own task, possibly beside other commands (also
    // of the same kind): keep no per-command state in the handler object.
    virtual HandlerResult Handle(CommandContext& context) = 0;

    // Logged at error level before the error a handler reports ("WebSocket: send signature").
    [[nodiscard]] virtual std::string_view ErrorLogText() const = 0;
};

}  // namespace morvik::service
