// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/auth.hpp"

#include <fmt/format.h>

#include "morvik/core/json_record.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/open_url.hpp"
#include "morvik/core/settings.hpp"
#include "morvik/core/token_text.hpp"

namespace morvik::service {
namespace {

// Closes the socket when the operation ends, whichever way it ends.
struct CloseOnExit {
    // Shared with whoever else holds the connection. Moving this pointer out leaves it null, which
    // turns the destructor into a no-op.
    std::shared_ptr<WebSocketConnection> connection;
    ~CloseOnExit() {
        if (connection) connection->Close();
    }
};

// Logs how a step ended and hands its result back unchanged, so each step can wrap its body in a
// lambda with many returns and still log its end in one place.
template <class T>
Result<T> finishStep(std::string_view step, Result<T> result) {
    if (result) {
        log::info(fmt::format("{} finished successfuly", step));
    } else {
        log::error(fmt::format("{} finished with error:", step), result.error());
    }
    return result;
}

// The first answer as logged: everything but the token.
std::string describeWithoutToken(ServerAnswers answer) {
    // The parameter is a copy, so clearing the token here leaves the caller's answer intact.
    answer.Token.clear();
    auto encoded = core::json::Encode(answer);
    return encoded ? *encoded : fmt::format("status {}", answer.Status);
}

}  // namespace

Auth::Auth() : Auth(Options{}) {}

Auth::Auth(Options options) : options_(std::move(options)) {
    // Both defaults are filled in here because GetToken and ConnectWebsocketToken use the opener
    // and the limiter without checking them. The default limiter is one object shared by every
    // Auth that sets none.
    if (!options_.openLink) options_.openLink = [](const std::string& url) { return core::OpenUrl(url); };
    if (options_.limiter == nullptr) options_.limiter = &ConnectLimiter();
}

// Runs the whole login and blocks until it ends: the first answer brings the link, the browser
// opens it, and a second message on the same connection brings the user name and token. A failure
// at any step ends it with the error set.
TokenResult Auth::GetToken() const {
    TokenResult result;
    auto unauth = connectWebsocketUnAuth();
    if (!unauth) {
        result.error = unauth.error();
        return result;
    }
    // Covers every return below, including a browser that fails to open.
    CloseOnExit closer{unauth->connection};
    const ServerAnswers& answer = unauth->answer;

    if (answer.Status == status::Error) {
        result.downloadUrl = answer.DownloadAgentUrl;
        // One decimal is always printed, so 2 becomes "2.0".
        result.minVersion = fmt::format("{:.1f}", answer.MinAgentVersion);
        result.error = Error(answer.Status);
        return result;
    }
    // A status other than Error or Ok opens no link but still goes on to wait for the second
    // message.
    if (answer.Status == status::Ok) {
        if (auto opened = options_.openLink(answer.LinkAuth); !opened) {
            result.error = opened.error();
            return result;
        }
    }

    auto message = listenWebsocketUnAuthGetToken(*unauth->connection);
    if (!message) {
        result.error = message.error();
        return result;
    }
    auto parsed = parseMsg(*message);
    if (!parsed) {
        result.error = parsed.error();
        return result;
    }
    result.userName = std::move(parsed->first);
    result.token = std::move(parsed->second);
    return result;
}

// Dials, sends the token request and reads one answer. On success the connection comes back still
// open, since the token arrives on it later.
Result<Auth::UnAuthAnswer> Auth::connectWebsocketUnAuth() const {
    auto run = [this]() -> Result<UnAuthAnswer> {
        log::info("Connecting to ws unauth...");
        const auto& settings = core::Settings();
        const std::string url = EndpointUrl(settings.WsScheme, settings.ServiceHost, TokenEndpointPath);
        log::info("Connecting to", url);

        // A copy, so the changes below do not reach the options ConnectWebsocketToken dials with.
        WsDialOptions dial = options_.dial;
        dial.headers.clear();  // the token endpoint takes no extra header
        // The service writes the token only once the user has finished in the browser, and need
        // not read (nor answer pings) meanwhile; TCP keepalive still notices a dead path.
        dial.idleTimeout = std::chrono::milliseconds(0);
        DialResult opened = DialWebSocket(url, dial);
        if (opened.error) {
            log::error("dial:", *opened.error);
            return std::unexpected(*opened.error);
        }
        // From here on, a failed write, read or decode closes the connection on return.
        CloseOnExit closer{opened.connection};
        if (opened.response) log::info("ConnectWebsocketUnAuth response:", opened.response->Describe());

        if (auto written = opened.connection->WriteText(GetTokenRequest(settings.VersionNumber)); !written) {
            log::error("WebSocket: write message", written.error());
            return std::unexpected(written.error());
        }
        auto message = opened.connection->Read();
        if (!message) {
            log::error("WebSocket: read message", message.error());
            return std::unexpected(message.error());
        }
        auto answer = core::json::Decode<ServerAnswers>(*message);
        if (!answer) {
            log::error("unmarshal:", answer.error());
            return std::unexpected(answer.error());
        }
        log::info("ConnectWebsocketUnAuth response:", describeWithoutToken(*answer));
        // Taking the pointer out of closer disarms it; otherwise the caller would receive a closed
        // connection.
        UnAuthAnswer out{std::move(closer.connection), std::move(*answer)};
        return out;
    };
    return finishStep("ConnectWebsocketUnAuth", run());
}

Result<std::string> Auth::listenWebsocketUnAuthGetToken(WebSocketConnection& connection) {
    auto run = [&connection]() -> Result<std::string> {
        log::info("Listen to get token");
        auto message = connection.Read();
        // Done before the result is checked, so success and failure both close. The closer in
        // GetToken then closes a second time, which does nothing.
        connection.Close();
        if (!message) {
            log::error("WebSocket: read message", message.error());
            return message;
        }
        log::info("Got token");
        return message;
    };
    return finishStep("ListenWebsocketUnAuthGetToken", run());
}

// Returns the user name first and the token second, the order GetToken unpacks them in.
Result<std::pair<std::string, std::string>> Auth::parseMsg(const std::string& message) {
    auto run = [&message]() -> Result<std::pair<std::string, std::string>> {
        log::info("ParseMsg start");
        auto parsed = core::json::Decode<msgParse>(message);
        if (!parsed) {
            log::error("unmarshal:", parsed.error());
            return std::unexpected(parsed.error());
        }
        // Tested before the token, so a cancelled login is reported as such and not as a bad
        // token.
        if (parsed->Status == status::Cancel) {
            log::error("user cancel authorization");
            return fail("user cancel authorization");
        }
        if (auto checked = core::CheckTokenText(parsed->Token); !checked) {
            log::error("token refused:", checked.error());
            return std::unexpected(checked.error());
        }
        return std::pair{std::move(parsed->Username), std::move(parsed->Token)};
    };
    return finishStep("ParseMsg", run());
}

// Opens the connection authorised by the token. The limiter is asked first, and a refusal returns
// at once without dialling or waiting.
DialResult Auth::ConnectWebsocketToken(const std::string& token) const {
    DialResult result;
    log::info("Start connect to websocket...");
    if (!options_.limiter->Allow()) {
        result.error = Error("too many requests");
    } else {
        log::info("Connecting to ws with token...");
        const auto& settings = core::Settings();
        const std::string url = EndpointUrl(settings.WsScheme, settings.ServiceHost, CommandEndpointPath);

        WsDialOptions dial = options_.dial;
        // Replaces any headers set in the dial options instead of adding to them.
        dial.headers = {{std::string(AuthorizationHeader), AuthorizationValue(token)}};
        // Takes over the whole dial result, so a response that came with a failed handshake still
        // reaches the caller beside the error.
        result = DialWebSocket(url, dial);
        if (result.response) log::info("ConnectWebsocketToken response:", result.response->Describe());
        if (result.error) {
            log::error("dial:", *result.error);
        } else {
            log::info("Successful web socket connection");
        }
    }
    if (result.error) {
        log::error("ConnectWebsocketToken finished with error:", *result.error);
    } else {
        log::info("ConnectWebsocketToken finished successfuly");
    }
    return result;
}

}  // namespace morvik::service
