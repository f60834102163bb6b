// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/controller.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "missing_utility_provider.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"

namespace morvik::service {
namespace {

// Keeps one server connection in a slot and takes it through dialing, listening and closing, along
// with the crypto provider and two background checkers. Connect dials and publishes the
// connection; StartListen then asks for the user's profile and blocks in the read loop until the
// connection ends. connMu guards the slot and writeMu orders writes against the stop signal; the
// code here releases one before it takes the other. Connect, Disconnect and the destructor each
// raise slot.generation, so a slow step compares the number it remembered with the current one to
// learn whether the slot is still its own.
constexpr const char* kLoginAgain = "Требуется повторный вход в систему";
constexpr const char* kNoServerAnswer = "Не удается получить ответ от сервера";

// Guards the single profile of the process, which all controllers share; profileStore itself takes
// no lock, so callers must hold this one.
std::mutex profileMu;
UserServerInformation& profileStore() {
    static UserServerInformation profile;
    return profile;
}

void setCurrentProfile(const UserServerInformation& profile) {
    std::lock_guard lock(profileMu);
    profileStore() = profile;
}

// A provider that cannot be built does not stop the start: the error is logged and a substitute
// takes its place, whose operations report the utility as missing.
std::shared_ptr<crypto::CryptoProvider> chooseProvider(const std::string& mode,
                                                       const crypto::UtilityProviderBuilder& utility) {
    auto provider = crypto::NewProvider(mode, utility);
    if (provider) return std::shared_ptr<crypto::CryptoProvider>(std::move(*provider));
    log::error("Provider:", provider.error());
    return MakeMissingUtilityProvider();
}

// Only the service's own word that the token is not accepted sends the user to log in again. Any
// other refusal (a gateway's 502 or 503, a proxy's error page, a server error) may pass, and the
// saved login stays for the next attempt.
bool refusesToken(int httpStatus) {
    return httpStatus == 401 || httpStatus == 403;
}

// A version as the user sees it: one decimal.
std::string oneDecimal(double version) {
    // Rounds for display only: 2.46 is shown as "2.5" and 3 as "3.0", while the version checks
    // compare the unrounded numbers.
    return fmt::format("{:.1f}", version);
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it while a new login replaces the
// stored profile. Before the first successful login it is a default-constructed record.
UserServerInformation CurrentProfile() {
    std::lock_guard lock(profileMu);
    return profileStore();
}

Controller::Controller(core::Channels channels_, std::shared_ptr<core::ConfSettings> config,
                       std::shared_ptr<core::FilePathes> paths, std::string mode_, std::shared_ptr<Auth> auth_)
    : channels(std::move(channels_)),
      auth(std::move(auth_)),
      filesInstance(std::move(paths)),
      Config(std::move(config)),
      mode(std::move(mode_)) {}

std::unique_ptr<Controller> Controller::InitController(core::Channels channels,
                                                       std::shared_ptr<core::ConfSettings> config,
                                                       std::shared_ptr<core::FilePathes> paths, std::string mode,
                                                       std::shared_ptr<Auth> auth, Options options) {
    std::unique_ptr<Controller> c(
        new Controller(std::move(channels), config, std::move(paths), std::move(mode), std::move(auth)));
    if (!c->auth) c->auth = std::make_shared<Auth>();
    // A limit of 0 is raised to 1, and an unset one takes the default.
    c->maxCommandsInFlight = std::max<std::size_t>(1, options.maxCommandsInFlight.value_or(kMaxCommandsInFlight));
    c->taskThreads = TaskThreads::Make(std::move(options.startThread));
    c->table = options.table ? std::move(options.table) : std::make_shared<const DispatchTable>(DefaultDispatchTable());
    // A provider given in the options wins; otherwise the mode chooses. It reads c->mode because
    // the mode parameter was already moved into the constructor.
    c->cryptoProvider =
        options.provider ? std::move(options.provider) : chooseProvider(c->mode, options.utilityProvider);

    // A failure here is only logged, and whatever part of the versions was read is still written
    // out.
    auto versions = c->cryptoProvider->GetVersionSoftware();
    if (!versions.ok()) log::error("GetVersionSoftware error:", *versions.error);
    log::info("Software versions:", versions.value);

    // The updater's callback holds the provider weakly, so it does not prolong the provider's
    // life. A refresh under way keeps it alive through p; one that starts after the provider is
    // gone fails with "no provider".
    std::weak_ptr<crypto::CryptoProvider> provider = c->cryptoProvider;
    c->updaterCerts = std::make_unique<core::CertsUpdater>(
        [provider](const std::stop_token& stop) -> Result<std::string> {
            auto p = provider.lock();
            if (!p) return fail("no provider");
            // The end of listening stops the checker, and with it a refresh in progress.
            auto refreshed = p->UpdateCerts(stop);
            if (!refreshed.ok()) return fail(refreshed.error->message());
            return refreshed.value;
        },
        core::SystemClock(), options.checkerTimer);
    c->updaterCerts->InitUpdater(config);
    c->updater = std::make_unique<core::Updater>(core::SystemClock(), options.checkerTimer);
    c->updater->InitUpdater(config);
    return c;
}

// Raising the generation first makes a dial still in progress find itself outdated and stops
// version checks bound to the old number. The wait at the end has no time limit: the object goes
// away only when the count of running tasks reaches 0, since a task may still use its members.
Controller::~Controller() {
    std::shared_ptr<WebSocketConnection> connection;
    std::stop_source loop{std::nostopstate};
    {
        std::lock_guard lock(connMu);
        ++slot.generation;
        slot.state = ConnectionState::closing;
        connection = std::exchange(slot.connection, nullptr);
        loop = std::exchange(slot.loop, std::stop_source(std::nostopstate));
    }
    closeConnection(connection, std::move(loop));
    // The checkers stop before the connection they write on goes away.
    updaterCerts->StopChecking();
    updater->StopChecking();
    std::unique_lock lock(tasksMu);
    tasksDone.wait(lock, [&] { return runningTasks == 0; });
}

std::size_t Controller::RunningCommands() const {
    std::lock_guard lock(tasksMu);
    return runningTasks;
}

// True from a Disconnect until the next Connect, which raises the generation past disconnectedAt.
// The test against 0 keeps a slot that was never disconnected from counting as blocked when both
// numbers are 0.
bool Controller::ReconnectBlocked() const {
    std::lock_guard lock(connMu);
    return slot.disconnectedAt != 0 && slot.disconnectedAt == slot.generation;
}

ConnectionState Controller::State() const {
    std::lock_guard lock(connMu);
    return slot.state;
}

// Callers first take the connection and its stop source out of the slot and release connMu. Close
// comes before the write lock, so closing does not have to wait for a write that holds it. Either
// argument may be empty: a null connection is skipped, and so is a source without a stop state.
void Controller::closeConnection(const std::shared_ptr<WebSocketConnection>& connection, std::stop_source loop) {
    if (connection) connection->Close();
    // Under the write lock: a task that checks the signal there writes nothing after this.
    std::lock_guard lock(writeMu);
    if (loop.stop_possible()) loop.request_stop();
}

core::ThreadMsgProcessing Controller::statusMessage(core::TypeMsg code, std::string errorMsg,
                                                    std::string numberFieldMsg) const {
    return core::MakeStatusMsg(code, std::move(errorMsg), std::move(numberFieldMsg));
}

// Claims the slot with a new generation, closes the connection it replaces, dials, and publishes
// the result only if the generation is unchanged. On success the slot is left in the connected
// state that StartListen requires.
StatusOutcome Controller::Connect(const std::string& token) {
    log::info("Connect to server started");
    std::uint64_t attempt = 0;
    std::shared_ptr<WebSocketConnection> previous;
    std::stop_source previousLoop{std::nostopstate};
    {
        std::lock_guard lock(connMu);
        previous = std::exchange(slot.connection, nullptr);
        previousLoop = std::exchange(slot.loop, std::stop_source(std::nostopstate));
        attempt = ++slot.generation;
        slot.state = ConnectionState::dialing;
    }
    closeConnection(previous, std::move(previousLoop));

    // Dialed without connMu, so that Disconnect, State or another Connect can get at the slot
    // meanwhile.
    DialResult dialed = auth->ConnectWebsocketToken(token);

    // Whatever the dial gave, a request made meanwhile decides first.
    bool current = false;
    bool disconnected = false;
    {
        std::lock_guard lock(connMu);
        current = slot.generation == attempt;
        // With attempt 4, a Disconnect during the dial sets both numbers to 5, and 5 > 4 marks it.
        // If another Connect then makes the generation 6, disconnectedAt is still 5, so this
        // attempt still reports the disconnect.
        disconnected = slot.disconnectedAt > attempt;
        if (current) {
            slot.state = dialed.connection ? ConnectionState::connected : ConnectionState::idle;
            slot.connection = dialed.connection;
        }
    }
    if (!current) {
        // This connection never reached the slot, so no other path would close it. The slot's
        // state is left alone because it belongs to the newer request.
        if (dialed.connection) dialed.connection->Close();
        const Error err(disconnected ? "disconnected while connecting" : "a newer connection attempt replaced this one");
        log::error("Connect to server error:", err);
        if (disconnected) return {statusMessage(core::NOT_CONNECTED, kLoginAgain), err};
        return {statusMessage(core::TRY_TO_RECONNECT, kNoServerAnswer), err};
    }
    if (!dialed.connection) {
        const Error err = dialed.error.value_or(Error("no connection"));
        log::error(err);
        log::error("Connect to server error:", err);
        // Without an HTTP response there is no refusal to judge, so a failed dial of that kind
        // leads to another attempt and not to a new login.
        if (dialed.response && refusesToken(dialed.response->status)) {
            return {statusMessage(core::Token_Invalid, kLoginAgain), err};
        }
        return {statusMessage(core::TRY_TO_RECONNECT, kNoServerAnswer), err};
    }
    log::info("Connect to server finished successfully");
    return {statusMessage(core::CONNECTED), std::nullopt};
}

// Sends the user request and takes the next message on the socket as its answer, so it has to
// finish before listenWebsocket starts reading the same connection.
Controller::UserInfoOutcome Controller::commandGetUserInfo(const std::shared_ptr<WebSocketConnection>& connection) {
    log::info("commandGetUserInfo started");
    UserInfoOutcome out;
    // A socket that closes, or an answer that cannot be read, says nothing about the token: the
    // next attempt asks again (StartListen reports NOT_CONNECTED instead after a Disconnect).
    const auto failed = [&](const Error& err) {
        log::error("commandGetUserInfo error:", err);
        out.status = {statusMessage(core::TRY_TO_RECONNECT, kNoServerAnswer), err};
        return out;
    };
    VoidResult written;
    {
        // Held for the write alone. If it also covered the Read below, closeConnection could not
        // send the stop signal while the answer is awaited.
        std::lock_guard lock(writeMu);
        written = connection->WriteText(GetUserRequest(core::Settings().VersionNumber));
    }
    if (!written) {
        log::error("WebSocket: write message", written.error());
        return failed(written.error());
    }
    auto message = connection->Read();
    if (!message) {
        log::error("WebSocket: read message", message.error());
        return failed(message.error());
    }
    log::info("User info:", *message);
    auto decoded = DecodeMessage<GetUserResponse>(*message);
    if (!decoded) {
        log::error("Unmarshal", decoded.error());
        return failed(decoded.error());
    }
    out.answer = std::move(*decoded);
    out.ok = true;
    log::info("commandGetUserInfo finished successfully");
    return out;
}

// Needs a Connect that succeeded, and serves it once: the state moves from connected to listening
// under the lock, so a second call is turned away. It blocks until the loop ends, and its outcome
// tells the caller whether to reconnect, log in again or update.
StatusOutcome Controller::StartListen() {
    log::info("Start listen server");
    const auto finish = [](StatusOutcome outcome) {
        if (outcome.error) {
            log::error("Listen server error:", *outcome.error);
        } else {
            log::info("Listen server stop");
        }
        return outcome;
    };
    std::shared_ptr<WebSocketConnection> connection;
    // Copies of a stop_source share one stop state, so a request made through the copy in the slot
    // reaches the loop that gets this one.
    std::stop_source loop;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(connMu);
        if (slot.state != ConnectionState::connected || !slot.connection) {
            const bool disconnected = slot.disconnectedAt != 0 && slot.disconnectedAt == slot.generation;
            const char* why = slot.state == ConnectionState::listening ? "already listening"
                              : disconnected                          ? "disconnected"
                              : slot.state == ConnectionState::dialing ? "still connecting"
                                                                       : "nil connection";
            return finish({statusMessage(core::NOT_CONNECTED, kLoginAgain), Error(why)});
        }
        slot.state = ConnectionState::listening;
        slot.loop = loop;
        connection = slot.connection;
        generation = slot.generation;
    }

    UserInfoOutcome info = commandGetUserInfo(connection);
    if (!info.ok) {
        // Only the message changes; the error that ended the request is kept for the log and the
        // caller.
        if (endListening(generation)) info.status.msg = statusMessage(core::NOT_CONNECTED, kLoginAgain);
        return finish(std::move(info.status));
    }

    // Too old an agent leaves before the profile is stored or the checkers start. Disconnect also
    // makes ReconnectBlocked true, so the old version does not look like a passing fault.
    if (info.answer.Status == status::ErrorMinVersion) {
        log::error("agent is old");
        (void)Disconnect();
        return finish({statusMessage(core::OLD_AGENT_VERSION, info.answer.DownloadAgentUrl,
                                     oneDecimal(static_cast<double>(info.answer.MinAgentVersion))),
                       Error("agent is old")});
    }
    log::warning("user info:", EncodeMessage(info.answer.Profile).value_or(""));
    setCurrentProfile(info.answer.Profile);

    // The generation is captured so that a check that outlives this connection cannot be sent on a
    // newer one.
    updater->StartChecking([this, generation](const std::stop_token& stop) -> VoidResult {
        if (stop.stop_requested()) return {};
        return sendCheckVersion(generation);
    });
    updaterCerts->StartChecking();

    const Error loopError = listenWebsocket(connection, loop);
    log::error(loopError);
    // Comes before the checkers are stopped: from here the slot no longer says listening for this
    // generation, so a late version check finds no connection to write on.
    const bool disconnected = endListening(generation);
    // The end is reported at once: the checkers are told to stop and end by themselves, a
    // certificate refresh in progress included, without holding up the next connection.
    updaterCerts->StopChecking();
    updater->StopChecking();
    if (disconnected) return finish({statusMessage(core::NOT_CONNECTED, kLoginAgain), loopError});
    return finish({statusMessage(core::TRY_TO_RECONNECT, kNoServerAnswer), loopError});
}

// Returns whether a Disconnect came after this listening began: for generation 4, a disconnectedAt
// of 5 gives true, and a mere newer Connect gives false.
bool Controller::endListening(std::uint64_t generation) {
    std::shared_ptr<WebSocketConnection> connection;
    std::stop_source loop{std::nostopstate};
    bool disconnected = false;
    {
        std::lock_guard lock(connMu);
        disconnected = slot.disconnectedAt > generation;
        // If the number has moved on, Connect, Disconnect or the destructor has already taken the
        // connection, and clearing the slot would drop the newer one.
        if (slot.generation == generation) {
            connection = std::exchange(slot.connection, nullptr);
            loop = std::exchange(slot.loop, std::stop_source(std::nostopstate));
            slot.state = ConnectionState::idle;
        }
    }
    // A loop ended by an undecodable frame leaves its connection open: it is of no use any more.
    closeConnection(connection, std::move(loop));
    return disconnected;
}

// Works in any state, also with nothing connected, and reports success each time. The recorded
// generation is what later tells Connect and StartListen that the end was asked for.
VoidResult Controller::Disconnect() {
    log::info("Disconnect server started");
    std::shared_ptr<WebSocketConnection> connection;
    std::stop_source loop{std::nostopstate};
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(connMu);
        generation = ++slot.generation;
        slot.disconnectedAt = generation;
        connection = std::exchange(slot.connection, nullptr);
        loop = std::exchange(slot.loop, std::stop_source(std::nostopstate));
        slot.state = ConnectionState::closing;
    }
    closeConnection(connection, std::move(loop));
    {
        std::lock_guard lock(connMu);
        // A Connect may have claimed the slot while the old connection was closing; its dialing
        // state must not be overwritten with idle.
        if (slot.generation == generation) slot.state = ConnectionState::idle;
    }
    log::info("Disconnect server finished successfully");
    return {};
}

VoidResult Controller::SendCommandCheckVersion() {
    return sendCheckVersion(std::nullopt);
}

// With a generation it writes only on that very connection; with nullopt, on whichever one is
// listening now. The connection and its stop token are copied out together under connMu, so they
// belong to the same loop.
VoidResult Controller::sendCheckVersion(std::optional<std::uint64_t> generation) {
    log::info("SendCommandCheckVersion started");
    std::shared_ptr<WebSocketConnection> connection;
    std::stop_token loop;
    {
        std::lock_guard lock(connMu);
        if (slot.state == ConnectionState::listening && (!generation || *generation == slot.generation)) {
            connection = slot.connection;
            loop = slot.loop.get_token();
        }
    }
    VoidResult result;
    if (!connection) {
        result = fail("nil connection");
    } else {
        std::lock_guard lock(writeMu);
        // Checked under the write lock, as the answers are: nothing is written once the loop ended.
        result = loop.stop_requested() ? fail("the connection has ended")
                                       : connection->WriteText(GetVersionRequest(core::Settings().VersionNumber));
        if (!result) log::error("WebSocket: write message", result.error());
    }
    if (result) {
        log::info("SendCommandCheckVersion finished successfully");
    } else {
        log::error("SendCommandCheckVersion error", result.error());
    }
    return result;
}

// With an own version of 1.4, a minimum of 1.5 sends OLD_AGENT_VERSION and disconnects. A minimum
// of 1.2 with an actual version of 1.6 only offers the update, and a pause in force silences that
// offer but not the mandatory one. Both messages show the actual version, not the minimum.
void Controller::checkGetActualVersion(const GetAgentVersionResponse& answer) {
    const double own = core::Settings().VersionNumber;
    if (answer.MinAgentVersion > own) {
        channels.ThreadListenWSocketFrom->send(
            statusMessage(core::OLD_AGENT_VERSION, answer.DownloadAgentUrl, oneDecimal(answer.ActualAgentVersion)));
        log::error("agent must be updated");
        (void)Disconnect();
    } else if (answer.ActualAgentVersion > own && !updater->IsStopSendStatus()) {
        channels.ThreadListenWSocketFrom->send(
            statusMessage(core::AGENT_CAN_BE_UPDATE, answer.DownloadAgentUrl, oneDecimal(answer.ActualAgentVersion)));
        log::info("agent can be upgraded");
    }
}

void Controller::SendStatusPause() {
    updater->SendStatusPause();
}

void Controller::SendStatusPauseForTime(std::chrono::seconds duration) {
    updater->SendStatusPauseForTime(duration);
}

// Calls the provider directly and hands back its value and error unchanged; the background checker
// does not pass through here.
crypto::Outcome<std::string> Controller::UpdateCerts(std::stop_token stop) {
    log::info("update certs started");
    auto refreshed = cryptoProvider->UpdateCerts(std::move(stop));
    if (refreshed.ok()) {
        log::info("update certs finished successfully");
    } else {
        log::error(*refreshed.error);
        log::error("update certs error", *refreshed.error);
    }
    return refreshed;
}

}  // namespace morvik::service
