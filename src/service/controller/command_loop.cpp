// SPDX-License-Identifier: Apache-2.0
// The command loop of one connection: reads the service's commands, handles "logout" itself and
// runs every other command on a task of its own (up to a bound of commands at once), which writes
// the answer back on the connection the command came from. A command beyond the bound, or one
// whose thread cannot be started, gets the generic error answer; the loop always reads on.

#include <mutex>

#include "morvik/core/log.hpp"
#include "morvik/core/secret.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/platform/heap.hpp"
#include "morvik/service/controller.hpp"

namespace morvik::service {
namespace {

// Only these commands read the raw message a second time; for the others it is let go at once
// (it may hold a whole document).
bool needsRawMessage(std::string_view cmd) {
    return cmd == cmd::GetVersion || cmd == cmd::BatchSignaturesResults;
}

// The service's own answers to what the agent sent ("get_version") or told it
// ("batch_signatures_results"): the agent answers them with nothing, so one that cannot be started
// is only logged.
bool isAnswerOfTheService(std::string_view cmd) {
    return cmd == cmd::GetVersion || cmd == cmd::BatchSignaturesResults;
}

// A command whose frame and answer together stay below this leaves the heap with at most a few
// freed KiB, which the allocator keeps for the next command: handing them back after every
// command (a walk of every arena and page-table changes seen by every core) cost more than a
// health check's whole work. After a larger one (a document, a batch, a logs archive) the heap
// is handed back at once.
constexpr std::size_t kTrimAfterBytes = 64 * 1024;

}  // namespace

Error Controller::listenWebsocket(const std::shared_ptr<WebSocketConnection>& connection, std::stop_source cancel) {
    log::info("listening websocket started");
    // A Disconnect that came first has closed the connection already: the read below ends the loop.
    if (!cancel.stop_requested()) channels.ThreadListenWSocketFrom->send(statusMessage(core::Start_Listen_Server));

    Error ended;
    for (;;) {
        auto message = connection->Read();
        if (!message) {
            log::error("WebSocket: read message", message.error());
            ended = message.error();
            break;
        }
        isStopProcessing.store(false);
        DecodedFrame frame = DecodeFrame(*message);
        if (frame.kind != DecodedFrame::Kind::command) {
            log::error("WebSocket: unmarshal", frame.error);
            if (frame.kind == DecodedFrame::Kind::broken) {
                ended = std::move(frame.error);
                break;
            }
            answerBadFrame(*connection, cancel.get_token());
            continue;
        }
        ServerRequest& request = frame.request;
        logRequest(request);
        if (request.Request == cmd::Logout) {
            ended = handleLogout(*connection);
            break;
        }
        const std::size_t frameBytes = message->size();
        std::string raw;
        if (needsRawMessage(request.Request)) raw = std::move(*message);
        core::Wipe(*message);  // a signing frame carries the key password
        startCommandTask(std::move(request), std::move(raw), frameBytes, connection, cancel.get_token());
    }
    // From here on no task of this loop writes its answer, whichever connection is current.
    {
        std::lock_guard lock(writeMu);
        cancel.request_stop();
    }
    log::error("listening websocket error", ended);
    return ended;
}

void Controller::answerBadFrame(WebSocketConnection& connection, const std::stop_token& cancel) {
    const std::string answer = EncodeMessage(UnknownCommandAnswer()).value();
    log::infof("WebSocket response --> {}", answer);
    if (auto written = writeAnswer(connection, answer, cancel); !written) {
        log::error("WebSocket: write message", written.error());
    }
}

Error Controller::handleLogout(WebSocketConnection& connection) {
    log::info("command logout");
    auto stopped = cryptoProvider->StopSign();
    isStopProcessing.store(true);
    if (!stopped) log::error(stopped.error());
    VoidResult written;
    {
        std::lock_guard lock(writeMu);
        written = connection.WriteText(LogoutAnswer);
    }
    if (!written) log::error("WebSocket: write message", written.error());
    connection.Close();
    return Error("command logout");
}

void Controller::answerNotStarted(std::string_view command, WebSocketConnection& connection,
                                  const std::stop_token& cancel) {
    if (isAnswerOfTheService(command)) return;
    const std::string answer = EncodeMessage(InternalErrorAnswer()).value();
    log::infof("WebSocket response --> {}", answer);
    if (auto written = writeAnswer(connection, answer, cancel); !written) {
        log::error("WebSocket: write message", written.error());
    }
}

void Controller::startCommandTask(ServerRequest request, std::string raw, std::size_t frameBytes,
                                  const std::shared_ptr<WebSocketConnection>& connection, std::stop_token cancel) {
    const std::string command = request.Request;
    bool full = false;
    {
        std::lock_guard lock(tasksMu);
        full = runningTasks >= maxCommandsInFlight;
        if (!full) ++runningTasks;
    }
    if (full) {
        log::errorf("command {} not started: {} commands are running already", command, maxCommandsInFlight);
        answerNotStarted(command, *connection, cancel);
        return;
    }
    const bool started = taskThreads->Run([this, request = std::move(request), raw = std::move(raw), frameBytes,
                                           connection = connection, cancel]() mutable {
        const std::size_t answerBytes = dispatchCommand(request, raw, *connection, cancel);
        // Everything the command held goes before the heap is trimmed.
        request = ServerRequest();
        raw = std::string();
        connection.reset();
        if (frameBytes + answerBytes >= kTrimAfterBytes) platform::ReturnFreedMemory();
        std::lock_guard lock(tasksMu);
        if (--runningTasks == 0) tasksDone.notify_all();
    });
    if (started) return;
    log::errorf("command {} not started: no thread could be started for it", command);
    {
        std::lock_guard lock(tasksMu);
        if (--runningTasks == 0) tasksDone.notify_all();
    }
    answerNotStarted(command, *connection, cancel);
}

std::size_t Controller::dispatchCommand(ServerRequest& request, std::string_view raw,
                                        WebSocketConnection& connection, std::stop_token cancel) {
    HandlerResult result;
    CommandHandler* handler = table->Find(request.Request);
    if (handler == nullptr) {
        log::warning("Unknown message:", request.Request);
        result = HandlerResult::Reply(UnknownCommandAnswer());
    } else {
        CommandContext context{
            .request = request,
            .rawMessage = raw,
            .provider = *cryptoProvider,
            .status = *channels.ThreadListenWSocketFrom,
            .fromApplication = *channels.ThreadListenWSocketTo,
            .batchCancel = *channels.CancelBatch,
            .config = *Config,
            .paths = *filesInstance,
            .settings = core::Settings(),
            .mode = mode,
            .cancel = cancel,
            .stopProcessing = isStopProcessing,
            .controller = *this,
        };
        result = handler->Handle(context);
        if (result.error) {
            log::error(handler->ErrorLogText(), *result.error);
            result = HandlerResult::Reply(InternalErrorAnswer());
        }
    }
    if (!result.answer) return 0;

    const Result<std::string>& encoded = result.answer->Encoded();
    const std::size_t answerBytes = encoded ? encoded->size() : 0;
    if (isStopProcessing.load()) return answerBytes;
    std::string fallback;
    if (!encoded) {
        log::error("WebSocket: marshal", encoded.error());
        fallback = EncodeFailureAnswer();
    }
    const std::string_view text = encoded ? std::string_view(*encoded) : std::string_view(fallback);
    log::infof("WebSocket response --> {}", encoded ? std::string_view(result.answer->LogText()) : text);
    if (auto written = writeAnswer(connection, text, cancel); !written) {
        log::error("WebSocket: write message", written.error());
    }
    return answerBytes;
}

VoidResult Controller::writeAnswer(WebSocketConnection& connection, std::string_view text,
                                   const std::stop_token& cancel) {
    std::lock_guard lock(writeMu);
    // Checked under the write lock: once the loop has fired the signal, nothing of it is written.
    if (cancel.stop_requested()) return {};
    return connection.WriteText(text);
}

void Controller::logRequest(const ServerRequest& request) {
    ServerRequest copy;
    copy.Request = request.Request;
    copy.ArchiveName = request.ArchiveName;
    copy.AgentCertId = request.AgentCertId;
    copy.IsPassUsed = request.IsPassUsed;
    copy.UpdateCerts = request.UpdateCerts;
    copy.Days = request.Days;
    copy.ServerTime = request.ServerTime;
    log::infof("WebSocket request --> {}", EncodeMessage(copy).value_or(""));
}

}  // namespace morvik::service
