// SPDX-License-Identifier: Apache-2.0
#pragma once

// Login: GetToken obtains a token through the service's browser login; ConnectWebsocketToken
// opens the command endpoint with it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "morvik/core/error.hpp"
#include "morvik/service/protocol.hpp"
#include "morvik/service/token_bucket.hpp"
#include "morvik/service/websocket.hpp"

namespace morvik::service {

// The five results of GetToken. On success only token and userName are set; when the service
// refuses this agent version, downloadUrl and minVersion are set and the error text is "error";
// on any other failure only the error is set.
struct TokenResult {
    std::string token;
    std::string userName;
    std::string downloadUrl;
    std::string minVersion;  // "%.1f"
    std::optional<Error> error;
};

class Auth {
public:
    // Opens the service's login link in the user's browser.
    using LinkOpener = std::function<VoidResult(const std::string& url)>;

    struct Options {
        LinkOpener openLink;                                    // core::OpenUrl when empty
        WsDialOptions dial = WsDialOptions::FromEnvironment();  // transport settings
        TokenBucket* limiter = nullptr;                         // ConnectLimiter() when null
    };

    Auth();
    explicit Auth(Options options);

    // Waits, without time-out, until the user finished the login in the browser.
    [[nodiscard]] TokenResult GetToken() const;

    // The open command-endpoint connection, the handshake's HTTP response whenever there was one
    // (also on failure), and the error.
    [[nodiscard]] DialResult ConnectWebsocketToken(const std::string& token) const;

private:
    // The token endpoint's first answer together with its still open socket.
    struct UnAuthAnswer {
        std::shared_ptr<WebSocketConnection> connection;
        ServerAnswers answer;
    };

    [[nodiscard]] Result<UnAuthAnswer> connectWebsocketUnAuth() const;
    [[nodiscard]] static Result<std::string> listenWebsocketUnAuthGetToken(WebSocketConnection& connection);
    // User name and token.
    [[nodiscard]] static Result<std::pair<std::string, std::string>> parseMsg(const std::string& message);

    Options options_;
};

}  // namespace morvik::service
