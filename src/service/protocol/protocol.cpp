// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/protocol.hpp"

#include <fmt/format.h>

#include "morvik/core/status.hpp"

namespace morvik::service {

namespace {

// The agent's own messages are fixed texts, not encoder output: their spacing is part of the protocol.
std::string VersionedCommand(std::string_view command, double agentVersion) {
    // Doubled braces come out single, and one decimal is kept, so version 3 is written as 3.0. The
    // command goes in unescaped and must hold no quotes or backslashes.
    return fmt::format(R"({{"cmd": "{}", "agent_version": {:.1f}}})", command, agentVersion);
}

}  // namespace

std::string EndpointUrl(std::string_view wsScheme, std::string_view serviceHost, std::string_view path) {
    return fmt::format("{}://{}{}", wsScheme, serviceHost, path);
}

std::string AuthorizationValue(std::string_view token) {
    std::string value(AuthorizationPrefix);
    value += token;
    return value;
}

std::string GetTokenRequest(double agentVersion) {
    return VersionedCommand("get-token", agentVersion);
}

std::string GetUserRequest(double agentVersion) {
    return VersionedCommand("get_user", agentVersion);
}

std::string GetVersionRequest(double agentVersion) {
    return VersionedCommand(cmd::GetVersion, agentVersion);
}

std::string EncodeFailureAnswer() {
    return fmt::format(R"({{"cmd": "error", "value": "{}"}})", core::GetErrCodeToString(core::AGENT_INTERNAL_ERROR));
}

namespace {

// Any JSON object (or null), whatever it holds: what decodes as this is at least shaped like a command.
struct AnyObject {
    static constexpr auto fields = std::tuple{};
};

bool isJsonNull(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first != std::string_view::npos && text.substr(first, last - first + 1) == "null";
}

}  // namespace

DecodedFrame DecodeFrame(std::string_view frame) {
    auto request = DecodeMessage<ServerRequest>(frame);
    if (request && isJsonNull(frame)) {
        // Not an object, as true, 42 and [] are not: not a command at all.
        return {.kind = DecodedFrame::Kind::broken, .error = Error("json: the message is null, not an object")};
    }
    if (request) return {.kind = DecodedFrame::Kind::command, .request = std::move(*request)};
    // An object with a field of the wrong type or out of range (or nested too deeply to read) is a
    // command the agent cannot handle: it is answered, and the commands in flight go on. Only what
    // is not a JSON object at all ends the loop.
    const bool object = core::json::IsNestedTooDeep(request.error()) || DecodeMessage<AnyObject>(frame).has_value();
    return {.kind = object ? DecodedFrame::Kind::bad : DecodedFrame::Kind::broken, .error = std::move(request.error())};
}

ServerResponse UnknownCommandAnswer() {
    return ServerResponse{std::string(cmd::ErrorAnswer), std::string(UnknownMessageValue)};
}

ServerResponse InternalErrorAnswer() {
    return ServerResponse{std::string(cmd::ErrorAnswer), core::GetErrCodeToString(core::AGENT_INTERNAL_ERROR)};
}

}  // namespace morvik::service
