// SPDX-License-Identifier: Apache-2.0
#pragma once

// WebSocket client connections ("ws" and "wss"). The transport lives in one translation unit;
// this header only carries our own types.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvik/core/error.hpp"

namespace morvik::service {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The HTTP response that a WebSocket handshake got back: "101" on success, anything else when
// the server declined the upgrade (401, 502...).
struct HandshakeResponse {
    int status = 0;
    std::string reason;
    HttpHeaders headers;
    std::string body;

    // Value of the first header with this name (names match without regard to case).
    [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
    // "101 Switching Protocols; Upgrade: websocket; ..." for the log: status line and headers only.
    [[nodiscard]] std::string Describe() const;
};

// Reads an environment variable; empty optional when not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Looks up the addresses of a host ("127.0.0.1", "::1"...). It may block as long as it likes: a
// lookup still running when the handshake's deadline passes is abandoned, not waited for.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct WsDialOptions {
    HttpHeaders headers;  // added to the handshake request
    // One deadline for the whole dial: lookup, connect, proxy, TLS and upgrade.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(45);
    std::string extraCaFile;  // PEM file trusted besides the system store (servers and https proxies)
    EnvLookup env;            // proxy variables; the process environment when empty
    HostResolver resolve;     // the system's resolver when empty
    // A dead path (a sleeping laptop's Wi-Fi, a NAT that forgot the flow, a host gone without a
    // FIN) must end an open connection: when nothing has come from the server for half of
    // `idleTimeout` a ping goes out, and when nothing has come for the whole of it the connection
    // is dropped. Zero turns the check off (for a server that may not read, and so not answer
    // pings, while it has nothing to say).
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
    // TCP keepalive: the first probe after this much silence, then two more a third of it apart;
    // the kernel drops the connection when none is answered. Zero leaves the system's default.
    std::chrono::milliseconds tcpKeepAlive = std::chrono::seconds(30);
    // A write that moves no byte for this long drops the connection (a server that stopped
    // reading, or a path that acknowledges nothing); the kernel's TCP user time-out is the same.
    // Zero turns the deadline off.
    std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);

    // Defaults, with the extra CA file taken from MORVIK_EXTRA_CA_FILE when it is set.
    static WsDialOptions FromEnvironment();
};

// One open connection. Write() and Close() may be called from any thread; Read() from one
// thread at a time. Pings from the server are answered, and our own pings sent, while a read is
// pending. A connection dropped by the idle check or a write deadline fails every call after it.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // The next whole message, whatever its frame type. Waits as long as the server answers our
    // pings (see WsDialOptions::idleTimeout).
    virtual Result<std::string> Read() = 0;
    // Sends one text frame; concurrent writers take turns, frames never interleave.
    virtual VoidResult WriteText(std::string_view text) = 0;
    // Drops the connection at once; a pending Read() or WriteText() fails. Safe to repeat.
    virtual void Close() = 0;
};

struct DialResult {
    std::shared_ptr<WebSocketConnection> connection;  // set only on success
    std::optional<HandshakeResponse> response;        // set whenever the server answered the handshake
    std::optional<Error> error;
};

// An error naming the first handshake header that a request cannot carry (an empty name, a colon in
// the name, control characters), before anything is sent.
std::optional<Error> CheckHandshakeHeaders(const HttpHeaders& headers);

// Opens a WebSocket to a "ws://" or "wss://" URL, through the proxy the environment names for that
// URL: "http://" and "https://" proxies tunnel with CONNECT, "socks5://" (or "socks5h://") proxies
// speak SOCKS5 and are given the host name; user and password in the proxy URL are sent to it. A
// proxy setting that cannot be used fails the dial with an error naming the variable, never its value.
DialResult DialWebSocket(const std::string& url, const WsDialOptions& options);

// Proxy selection from the environment, as curl and Go do it: "wss" uses https_proxy/HTTPS_PROXY,
// "ws" uses http_proxy/HTTP_PROXY; no_proxy/NO_PROXY lists hosts, domain suffixes and "*";
// loopback hosts never go through a proxy. Returns the proxy URL, or empty for a direct connection.
// The variable it came from is written to `variable` when given.
std::optional<std::string> ProxyForUrl(std::string_view scheme, std::string_view host, std::string_view port,
                                       const EnvLookup& env, std::string* variable = nullptr);

}  // namespace morvik::service
