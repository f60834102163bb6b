// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/settings.hpp"

#include "morvik/platform/environment.hpp"

namespace morvik::core {
namespace {

GlobalSettings& mutableSettings() {
    static GlobalSettings settings;
    return settings;
}

}  // namespace

const GlobalSettings& Settings() {
    return mutableSettings();
}

void InitGlobalVariables(double versionNumber, const std::string& host, const std::string& agentHostName, bool noSSL) {
    GlobalSettings& s = mutableSettings();
    s.VersionNumber = versionNumber;
    s.ServiceHost = host;
    // Without an agent name, user "ann" and host "h" give "ann@h"; an unknown user gives "@h".
    s.AgentHostName = agentHostName.empty() ? platform::CurrentUserName().value_or("") + "@" + host : agentHostName;
    s.HttpScheme = noSSL ? "http" : "https";
    s.WsScheme = noSSL ? "ws" : "wss";
}

}  // namespace morvik::core
