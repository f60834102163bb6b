// SPDX-License-Identifier: Apache-2.0
// Handshake-response helpers and proxy selection: the parts of the WebSocket client that need
// no network code.

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "morvik/service/websocket.hpp"

namespace morvik::service {
namespace {

// Decides from environment variables whether a host is reached through a proxy, and looks up,
// prints and checks handshake headers. ProxyForUrl normalizes the host, rules out loopback, picks
// the proxy variable by scheme, then walks the no_proxy list until entryMatches accepts an entry.
// Hosts, schemes and header names are lowercased before comparison, so case does not matter. No
// state is kept between calls.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// An empty value counts as unset, so HTTPS_PROXY="" falls through to https_proxy. `found` is
// written only on success.
std::optional<std::string> firstSet(const EnvLookup& env, std::initializer_list<const char*> names,
                                    std::string* found = nullptr) {
    for (const char* name : names) {
        if (auto value = env(name); value && !value->empty()) {
            if (found != nullptr) *found = name;
            return value;
        }
    }
    return std::nullopt;
}

std::string stripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Expects a lowercase host without brackets. Names are not resolved: only localhost names and
// literal loopback addresses count.
bool isLoopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// One no_proxy entry against a host (lower case, without brackets) and port.
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port) {
    std::string pattern = lower(entry);
    // "[::1]:8080", "host:8080", "10.0.0.0/8", ".example.com", "example.com"
    std::string entryPort;
    // A slash marks a network such as "fd00::/8", whose colons must not be taken for a port
    // separator.
    if (pattern.find('/') == std::string::npos) {
        if (pattern.starts_with('[')) {
            auto close = pattern.find(']');
            if (close != std::string::npos && close + 1 < pattern.size() && pattern[close + 1] == ':') {
                entryPort = pattern.substr(close + 2);
            }
            // For "[::1]:8080" the bracket closes at index 4, so the port starts at 6 and the
            // address is the 3 characters from 1.
            pattern = pattern.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if (std::ranges::count(pattern, ':') == 1) {
            // Exactly one colon separates a port; a bare IPv6 address has at least two and stays
            // whole.
            auto colon = pattern.find(':');
            entryPort = pattern.substr(colon + 1);
            pattern.resize(colon);
        }
    }
    // Ports are compared as text, and an entry without one covers every port.
    if (!entryPort.empty() && entryPort != port) return false;

    boost::system::error_code ec;
    auto hostAddress = boost::asio::ip::make_address(host, ec);
    // Saved now because the parses below reuse `ec`.
    const bool hostIsIp = !ec;
    if (pattern.find('/') != std::string::npos) {
        if (!hostIsIp) return false;
        if (hostAddress.is_v4()) {
            auto network = boost::asio::ip::make_network_v4(pattern, ec);
            return !ec && (hostAddress.to_v4().to_uint() & network.netmask().to_uint()) ==
                              (network.address().to_uint() & network.netmask().to_uint());
        }
        auto network = boost::asio::ip::make_network_v6(pattern, ec);
        if (ec) return false;
        auto hostNetwork = boost::asio::ip::make_network_v6(hostAddress.to_v6(), network.prefix_length());
        return hostNetwork.canonical() == network.canonical();
    }
    // IP hosts compare as parsed addresses, so different spellings of one IPv6 address are equal,
    // and they do not reach the suffix match below.
    if (hostIsIp) {
        auto entryAddress = boost::asio::ip::make_address(pattern, ec);
        return !ec && entryAddress == hostAddress;
    }
    if (pattern.starts_with("*.")) pattern.erase(0, 1);
    // ".example.com" and "*.example.com" cover the bare domain as well as its subdomains.
    if (pattern.starts_with('.')) return host.ends_with(pattern) || host == pattern.substr(1);
    // The added dot keeps "example.com" from matching "badexample.com".
    return host == pattern || host.ends_with("." + pattern);
}

}  // namespace

std::optional<std::string> HandshakeResponse::Header(std::string_view name) const {
    const std::string wanted = lower(name);
    // With duplicate names the first one wins.
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) return value;
    }
    return std::nullopt;
}

std::string HandshakeResponse::Describe() const {
    std::string out = std::to_string(status);
    if (!reason.empty()) out += " " + reason;
    for (const auto& [key, value] : headers) out += "; " + key + ": " + value;
    return out;
}

WsDialOptions WsDialOptions::FromEnvironment() {
    WsDialOptions options;
    // Constructing a string from a null pointer is undefined, so an unset variable leaves the
    // default.
    if (const char* ca = std::getenv("MORVIK_EXTRA_CA_FILE"); ca != nullptr) options.extraCaFile = ca;
    return options;
}

std::optional<std::string> ProxyForUrl(std::string_view scheme, std::string_view rawHost, std::string_view port,
                                       const EnvLookup& env, std::string* variable) {
    const std::string host = lower(stripBrackets(rawHost));
    if (host.empty() || isLoopback(host)) return std::nullopt;

    const bool secure = lower(scheme) == "wss" || lower(scheme) == "https";
    // `variable` is filled here, so it can hold a name even when no_proxy then yields no proxy.
    auto proxy = secure ? firstSet(env, {"HTTPS_PROXY", "https_proxy"}, variable)
                        : firstSet(env, {"HTTP_PROXY", "http_proxy"}, variable);
    if (!proxy) return std::nullopt;

    if (auto noProxy = firstSet(env, {"NO_PROXY", "no_proxy"})) {
        std::string_view rest = *noProxy;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view entry = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (entry.empty()) continue;
            if (entry == "*") return std::nullopt;
            if (entryMatches(entry, host, port)) return std::nullopt;
        }
    }
    return proxy;
}

std::optional<Error> CheckHandshakeHeaders(const HttpHeaders& headers) {
    auto control = [](const std::string& text) {
        return std::ranges::any_of(text, [](char c) {
            // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for
            // control characters without this cast.
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\t') || byte == 0x7F;
        });
    };
    for (const auto& [name, value] : headers) {
        // CR or LF would end the header line early, and a colon would end the name.
        if (name.empty() || control(name) || name.find(':') != std::string::npos || control(value)) {
            // The message leaves out the value and replaces a name with control characters by "?".
            return Error("websocket: handshake header \"" + (control(name) ? std::string("?") : name) +
                         "\" holds characters a header cannot carry");
        }
    }
    return std::nullopt;
}

}  // namespace morvik::service
