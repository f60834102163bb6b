#include "morvik/service/controller.hpp"

#include <fmt/format.h>

#include "missing_utility_provider.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/settings.hpp"

namespace morvik::service {
namespace {

constexpr const char* kLoginAgain = "Требуется повторный вход в систему";
constexpr const char* kNoServerAnswer = "Не удается получить ответ от сервера";

std::mutex profileMu;
UserServerInformation& profileStore() {
    static UserServerInformation profile;
    return profile;
}

void setCurrentProfile(const UserServerInformation& profile) {
    std::lock_guard lock(profileMu);
    profileStore() = profile;
}

std::shared_ptr<crypto::CryptoProvider> chooseProvider(const std::string& mode,
                                                       const crypto::UtilityProviderBuilder& utility) {
    auto provider = crypto::NewProvider(mode, utility);
    if (provider) return std::shared_ptr<crypto::CryptoProvider>(std::move(*provider));
    log::error("Provider:", provider.error());
    return MakeMissingUtilityProvider();
}

// A version as the user sees it: one decimal.
std::string oneDecimal(double version) {
    return fmt::format("{:.1f}", version);
}

}  // namespace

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
    c->table = options.table ? std::move(options.table) : std::make_shared<const DispatchTable>(DefaultDispatchTable());
    c->cryptoProvider =
        options.provider ? std::move(options.provider) : chooseProvider(c->mode, options.utilityProvider);

    auto versions = c->cryptoProvider->GetVersionSoftware();
    if (!versions.ok()) log::error("GetVersionSoftware error:", *versions.error);
    log::info("Software versions:", versions.value);

    std::weak_ptr<crypto::CryptoProvider> provider = c->cryptoProvider;
    c->updaterCerts = std::make_unique<core::CertsUpdater>(
        [provider]() -> Result<std::string> {
            auto p = provider.lock();
            if (!p) return fail("no provider");
            auto refreshed = p->UpdateCerts(std::stop_token());
            if (!refreshed.ok()) return fail(refreshed.error->message());
            return refreshed.value;
        },
        core::SystemClock(), options.checkerTimer);
    c->updaterCerts->InitUpdater(config);
    c->updater = std::make_unique<core::Updater>(core::SystemClock(), options.checkerTimer);
    c->updater->InitUpdater(config);
    return c;
}

Controller::~Controller() {
    if (auto c = currentConnection()) c->Close();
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

std::shared_ptr<WebSocketConnection> Controller::currentConnection() const {
    std::lock_guard lock(connMu);
    return conn;
}

core::ThreadMsgProcessing Controller::statusMessage(core::TypeMsg code, std::string errorMsg,
                                                    std::string numberFieldMsg) const {
    return core::MakeStatusMsg(code, std::move(errorMsg), std::move(numberFieldMsg));
}

StatusOutcome Controller::Connect(const std::string& token) {
    log::info("Connect to server started");
    std::shared_ptr<WebSocketConnection> previous;
    {
        std::lock_guard lock(connMu);
        previous = std::move(conn);
        conn.reset();
    }
    if (previous) previous->Close();

    DialResult dialed = auth->ConnectWebsocketToken(token);
    if (!dialed.connection) {
        const Error err = dialed.error.value_or(Error("no connection"));
        log::error(err);
        log::error("Connect to server error:", err);
        if (dialed.response && dialed.response->status != 502) {
            return {statusMessage(core::Token_Invalid, kLoginAgain), err};
        }
        return {statusMessage(core::TRY_TO_RECONNECT, kNoServerAnswer), err};
    }
    {
        std::lock_guard lock(connMu);
        conn = std::move(dialed.connection);
    }
    blockReconnect.store(false);
    log::info("Connect to server finished successfully");
    return {statusMessage(core::CONNECTED), std::nullopt};
}

Controller::UserInfoOutcome Controller::commandGetUserInfo(const std::shared_ptr<WebSocketConnection>& connection) {
    log::info("commandGetUserInfo started");
    UserInfoOutcome out;
    const auto failed = [&](const Error& err) {
        log::error("commandGetUserInfo error:", err);
        out.status = {statusMessage(core::NOT_CONNECTED, kLoginAgain), err};
        return out;
    };
    VoidResult written;
    {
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
    const std::shared_ptr<WebSocketConnection> connection = currentConnection();
    if (!connection) return finish({statusMessage(core::NOT_CONNECTED, kLoginAgain), Error("nil connection")});

    UserInfoOutcome info = commandGetUserInfo(connection);
    if (!info.ok) return finish(std::move(info.status));

    if (info.answer.Status == status::ErrorMinVersion) {
        log::error("agent is old");
        (void)Disconnect();
        return finish({statusMessage(core::OLD_AGENT_VERSION, info.answer.DownloadAgentUrl,
                                     oneDecimal(static_cast<double>(info.answer.MinAgentVersion))),
                       Error("agent is old")});
    }
    log::warning("user info:", EncodeMessage(info.answer.Profile).value_or(""));
    setCurrentProfile(info.answer.Profile);

    updater->StartChecking([this] { return SendCommandCheckVersion(); });
    updaterCerts->StartChecking();

    const Error loopError = listenWebsocket(connection);
    log::error(loopError);
    StatusOutcome outcome = blockReconnect.load()
                                ? StatusOutcome{statusMessage(core::NOT_CONNECTED, kLoginAgain), loopError}
                                : StatusOutcome{statusMessage(core::TRY_TO_RECONNECT, kNoServerAnswer), loopError};
    updaterCerts->StopChecking();
    updater->StopChecking();
    return finish(std::move(outcome));
}

VoidResult Controller::Disconnect() {
    log::info("Disconnect server started");
    blockReconnect.store(true);
    if (auto connection = currentConnection()) connection->Close();
    log::info("Disconnect server finished successfully");
    return {};
}

VoidResult Controller::SendCommandCheckVersion() {
    log::info("SendCommandCheckVersion started");
    const auto connection = currentConnection();
    VoidResult result;
    if (!connection) {
        result = fail("nil connection");
    } else {
        std::lock_guard lock(writeMu);
        result = connection->WriteText(GetVersionRequest(core::Settings().VersionNumber));
        if (!result) log::error("WebSocket: write message", result.error());
    }
    if (result) {
        log::info("SendCommandCheckVersion finished successfully");
    } else {
        log::error("SendCommandCheckVersion error", result.error());
    }
    return result;
}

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

crypto::Outcome<std::string> Controller::UpdateCerts() {
    log::info("update certs started");
    auto refreshed = cryptoProvider->UpdateCerts(std::stop_token());
    if (refreshed.ok()) {
        log::info("update certs finished successfully");
    } else {
        log::error(*refreshed.error);
        log::error("update certs error", *refreshed.error);
    }
    return refreshed;
}

}  // namespace morvik::service
