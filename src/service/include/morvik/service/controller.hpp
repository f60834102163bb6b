// SPDX-License-Identifier: Apache-2.0
#pragma once

// The connection controller: owns the signature provider, the command-endpoint connection and the
// two periodic checkers, runs the command loop while listening, and reports every outcome as a
// status message (returned, or sent on the core -> application channel).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "morvik/core/channels.hpp"
#include "morvik/core/conf_settings.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/status.hpp"
#include "morvik/core/updater.hpp"
#include "morvik/crypto/provider.hpp"
#include "morvik/crypto/provider_factory.hpp"
#include "morvik/service/auth.hpp"
#include "morvik/service/dispatch_table.hpp"
#include "morvik/service/protocol.hpp"
#include "morvik/service/task_threads.hpp"
#include "morvik/service/websocket.hpp"

namespace morvik::service {

// A status message with the error that caused it (none for CONNECTED).
struct StatusOutcome {
    core::ThreadMsgProcessing msg;
    std::optional<Error> error;
};

// The lifecycle of the command-endpoint connection. `listening` covers the "get_user" exchange
// and the command loop; `closing` lasts while a Disconnect closes the connection.
enum class ConnectionState { idle, dialing, connected, listening, closing };

// The state's name, for a failed test's message.
inline void PrintTo(ConnectionState state, std::ostream* out) {
    switch (state) {
        case ConnectionState::idle: *out << "idle"; return;
        case ConnectionState::dialing: *out << "dialing"; return;
        case ConnectionState::connected: *out << "connected"; return;
        case ConnectionState::listening: *out << "listening"; return;
        case ConnectionState::closing: *out << "closing"; return;
    }
    *out << "ConnectionState(" << static_cast<int>(state) << ")";
}

// The logged-in user's profile, replaced by every accepted "get_user" answer.
UserServerInformation CurrentProfile();

// Commands that may run at once by default.
inline constexpr std::size_t kMaxCommandsInFlight = 256;

class Controller {
public:
    struct Options {
        // Builds the utility provider for the modes that do not run on the test provider; when
        // empty, or when it builds nothing, those modes run on a provider that reports the
        // utility as missing.
        crypto::UtilityProviderBuilder utilityProvider;
        // Replaces the choice by mode altogether (tests and benchmarks wrap the test provider).
        std::shared_ptr<crypto::CryptoProvider> provider;
        // The commands; DefaultDispatchTable() when empty.
        std::shared_ptr<const DispatchTable> table;
        // Waits of the periodic checkers (tests make them instant).
        std::shared_ptr<core::CycleTimer> checkerTimer;
        // Commands that may run at once; one beyond it is answered with the generic error at once,
        // so a service that stops reading cannot make the agent start threads without bound.
        // kMaxCommandsInFlight when empty.
        std::optional<std::size_t> maxCommandsInFlight;
        // Starts the threads of command tasks (tests make it fail); a detached std::thread when empty.
        ThreadStarter startThread;
    };

    // Chooses the provider by mode, logs the software versions and makes both checkers.
    static std::unique_ptr<Controller> InitController(core::Channels channels,
                                                      std::shared_ptr<core::ConfSettings> config,
                                                      std::shared_ptr<core::FilePathes> paths, std::string mode,
                                                      std::shared_ptr<Auth> auth, Options options = {});
    // Closes the connection and waits for the command tasks still running.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    [[nodiscard]] crypto::CryptoProvider& GetCryptoProvider() const { return *cryptoProvider; }

    // Opens the command endpoint with the token: CONNECTED, Token_Invalid (refused with 401 or
    // 403) or TRY_TO_RECONNECT (no answer, any other status, too many attempts). A Disconnect
    // made during the dial wins: the new connection is closed and the outcome is NOT_CONNECTED.
    StatusOutcome Connect(const std::string& token);
    // The "get_user" exchange, the version gate, then the command loop until it ends. Only a
    // connection that is connected and not yet listened on is listened on, and only once. A failed
    // exchange is TRY_TO_RECONNECT (NOT_CONNECTED after a Disconnect), as the loop's end is.
    StatusOutcome StartListen();
    // Ends the connection on purpose, also one being dialled: a running StartListen returns
    // NOT_CONNECTED and a running Connect closes what it dialled.
    VoidResult Disconnect();

    // Sends "get_version" on the current connection (the version checker's action).
    VoidResult SendCommandCheckVersion();
    // Acts on the service's "get_version" message.
    void checkGetActualVersion(const GetAgentVersionResponse& answer);
    void SendStatusPause();
    void SendStatusPauseForTime(std::chrono::seconds duration);

    // The certificate refresh that the page's button asks for; a stop ends a run in progress.
    crypto::Outcome<std::string> UpdateCerts(std::stop_token stop);

    [[nodiscard]] core::Updater& VersionChecker() { return *updater; }
    [[nodiscard]] core::CertsUpdater& CertsChecker() { return *updaterCerts; }
    [[nodiscard]] const std::string& Mode() const { return mode; }
    // Whether the latest request was a Disconnect (logout, old agent) rather than a Connect.
    [[nodiscard]] bool ReconnectBlocked() const;
    [[nodiscard]] ConnectionState State() const;
    // Command tasks still running (for tests that wait until everything has settled).
    [[nodiscard]] std::size_t RunningCommands() const;

private:
    Controller(core::Channels channels, std::shared_ptr<core::ConfSettings> config,
               std::shared_ptr<core::FilePathes> paths, std::string mode, std::shared_ptr<Auth> auth);

    struct UserInfoOutcome {
        StatusOutcome status;
        GetUserResponse answer;
        bool ok = false;
    };
    UserInfoOutcome commandGetUserInfo(const std::shared_ptr<WebSocketConnection>& connection);

    // The command loop of one connection; returns the error that ended it. Fires `loop` when it ends.
    Error listenWebsocket(const std::shared_ptr<WebSocketConnection>& connection, std::stop_source loop);
    // Ends the listening of this generation; whether a Disconnect came after it began.
    bool endListening(std::uint64_t generation);
    // "get_version" on the connection of this generation, while it is listened on.
    VoidResult sendCheckVersion(std::optional<std::uint64_t> generation);
    Error handleLogout(WebSocketConnection& connection);
    // A command that cannot be read (a field of the wrong type or out of range, nesting too deep)
    // is answered as an unknown command; the loop reads on.
    void answerBadFrame(WebSocketConnection& connection, const std::stop_token& cancel);
    void startCommandTask(ServerRequest request, std::string raw, std::size_t frameBytes,
                          const std::shared_ptr<WebSocketConnection>& connection, std::stop_token cancel);
    // The generic error answer for a command that could not be started (none for the service's
    // own answers, which the agent never answers); the loop reads on.
    void answerNotStarted(std::string_view command, WebSocketConnection& connection, const std::stop_token& cancel);
    // Runs the command and writes its answer; the size of the answer it made (0 for none).
    std::size_t dispatchCommand(ServerRequest& request, std::string_view raw, WebSocketConnection& connection,
                                std::stop_token cancel);
    static void logRequest(const ServerRequest& request);
    // Writes one frame on the given connection unless its loop has ended.
    VoidResult writeAnswer(WebSocketConnection& connection, std::string_view text, const std::stop_token& cancel);

    // Closes a connection taken out of the slot; from then on nothing of its loop is written.
    void closeConnection(const std::shared_ptr<WebSocketConnection>& connection, std::stop_source loop);
    [[nodiscard]] core::ThreadMsgProcessing statusMessage(core::TypeMsg code, std::string errorMsg = {},
                                                          std::string numberFieldMsg = {}) const;

    core::Channels channels;

    // The connection and its lifecycle, changed only together under connMu (never held across a
    // dial, a read or a write). Every Connect and every Disconnect starts a new generation, so a
    // request that finishes late (a dial, the end of a loop) sees whether it is still current.
    struct ConnectionSlot {
        ConnectionState state = ConnectionState::idle;
        std::uint64_t generation = 0;
        std::uint64_t disconnectedAt = 0;  // generation of the latest Disconnect, 0 before any
        std::shared_ptr<WebSocketConnection> connection;
        std::stop_source loop{std::nostopstate};  // fired when the command loop of `connection` ends
    };
    mutable std::mutex connMu;
    ConnectionSlot slot;
    std::mutex writeMu;  // every write on the command endpoint

    std::unique_ptr<core::Updater> updater;
    std::unique_ptr<core::CertsUpdater> updaterCerts;
    std::atomic<bool> isStopProcessing{false};
    std::shared_ptr<Auth> auth;
    std::shared_ptr<crypto::CryptoProvider> cryptoProvider;
    std::shared_ptr<core::FilePathes> filesInstance;
    std::shared_ptr<core::ConfSettings> Config;
    std::string mode;
    std::shared_ptr<const DispatchTable> table;

    // Command tasks are not waited for by the loop, only by the destructor.
    mutable std::mutex tasksMu;
    std::condition_variable tasksDone;
    std::size_t runningTasks = 0;
    std::size_t maxCommandsInFlight = kMaxCommandsInFlight;
    std::shared_ptr<TaskThreads> taskThreads;
};

}  // namespace morvik::service
