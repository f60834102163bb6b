// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace morvik::core {

// Process-wide settings: written once at start-up by InitGlobalVariables, read-only afterwards.
struct GlobalSettings {
    double VersionNumber = 0;
    std::string ServiceHost;
    std::string AgentHostName;
    std::string HttpScheme = "https";
    std::string WsScheme = "wss";
};

const GlobalSettings& Settings();

// Sets the settings. An empty agent host name becomes "<os user>@<host>" ("@<host>" when the
// user cannot be determined); noSSL selects "http" and "ws".
void InitGlobalVariables(double versionNumber, const std::string& host, const std::string& agentHostName, bool noSSL);

}  // namespace morvik::core
