// SPDX-License-Identifier: Apache-2.0
#pragma once

// The commands that ask about the agent and its certificates rather than sign: the health check,
// the certificate list, the key-carrier check, the certificate refresh and the logs archive.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "morvik/service/command_handler.hpp"

namespace morvik::service {

// "heathcheck": the agent's local time.
class HealthCheckHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: send healthcheck"; }
};

// "get_certs": the certificate list (reloaded when "update" is true), then the utility's warm-up
// on a task of its own.
class CertsHandler final : public CommandHandler {
public:
    CertsHandler() = default;
    // Waits for a warm-up still running: the provider outlives the table that holds this handler.
    ~CertsHandler() override;
    CertsHandler(const CertsHandler&) = delete;
    CertsHandler& operator=(const CertsHandler&) = delete;

    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: send certs"; }

private:
    void startWarmUp(crypto::CryptoProvider& provider);

    std::mutex warmUpMu_;
    std::jthread warmUp_;
    std::shared_ptr<std::atomic<bool>> warmUpDone_;
};

// The one-character password of the carrier check (a build setting): the check never unlocks the
// key, it only asks whether the carrier answers.
std::string KeyCheckPlaceholderPassword();
// The carrier check's input and output, relative to the working folder; neither is created.
inline constexpr const char* kKeyCheckInputPath = "./file.dat";
inline constexpr const char* kKeyCheckOutputPath = "./out.p7s";

// "check_privkey": whether the key carrier of a certificate is present; an unknown certificate is
// a handler error.
class CheckPrivateKeyHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: send signature"; }
};

// "refresh_certs": the refresh of certificates and revocation lists, with the utility's log.
class RefreshCertsHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "WebSocket: send update certs"; }
};

// "get_logs": the newest logs (1 to 7 days) as a ZIP archive, with the certificate list.
class LogsHandler final : public CommandHandler {
public:
    HandlerResult Handle(CommandContext& context) override;
    [[nodiscard]] std::string_view ErrorLogText() const override { return "getLogsResponse error"; }
};

// The number of daily logs a "get_logs" command collects: below 1 (absent) is 1, above 7 is 7.
int ClampLogDays(int days);

}  // namespace morvik::service
