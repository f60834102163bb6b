// SPDX-License-Identifier: Apache-2.0
#include "morvik/service/protocol.hpp"

#include <fmt/format.h>

#include "morvik/core/status.hpp"

namespace morvik::service {

namespace {

// The agent's own messages are fixed texts, not encoder output: their spacing is part of the protocol.
std::string VersionedCommand(std::string_view command, double agentVersion) {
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

DecodedFrame DecodeFrame(std::string_view frame) {
    auto request = DecodeMessage<ServerRequest>(frame);
    if (request) return {.kind = DecodedFrame::Kind::command, .request = std::move(*request)};
    const auto kind = core::json::IsNestedTooDeep(request.error()) ? DecodedFrame::Kind::bad : DecodedFrame::Kind::broken;
    return {.kind = kind, .error = std::move(request.error())};
}

ServerResponse UnknownCommandAnswer() {
    return ServerResponse{std::string(cmd::ErrorAnswer), std::string(UnknownMessageValue)};
}

ServerResponse InternalErrorAnswer() {
    return ServerResponse{std::string(cmd::ErrorAnswer), core::GetErrCodeToString(core::AGENT_INTERNAL_ERROR)};
}

}  // namespace morvik::service
