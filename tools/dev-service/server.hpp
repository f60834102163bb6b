// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace morvik::devservice {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    unsigned short port = 0;  // 0 picks a free port
    bool tls = false;         // "wss"/"https" instead of "ws"/"http"
    std::string certFile;     // PEM certificate and key for TLS
    std::string keyFile;
    std::string publicHost;  // host[:port] in login links; the listening address and port when empty
    std::string mediaDir;    // files served under /media/ (agent installers); none when empty
};

// Listens, prints "port <n>" and the base URL on standard output, and serves until the process
// ends. Returns the exit code when it cannot start.
int RunServer(const ServerOptions& options);

}  // namespace morvik::devservice
