// SPDX-License-Identifier: Apache-2.0
// HTTP(S) downloads through WinHTTP, with the system's certificate store and proxy settings.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvik/core/http_download.hpp"
#include "morvik/core/winhttp_support.hpp"
#include "morvik/platform/environment.hpp"
#include "wide.hpp"

namespace morvik::core {
namespace {

using Clock = std::chrono::steady_clock;
using platform::win::Widen;

constexpr DWORD kChunk = 64 * 1024;
constexpr DWORD kMaxRedirects = 10;

// A variable set to an empty string counts as unset, so the next name is tried.
std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = platform::GetEnv(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The proxy for a URL: the one the environment names, as curl reads it, otherwise the system's.
struct ProxyChoice {
    DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
    std::wstring server;  // "host:port"
    std::wstring bypass;  // WinHTTP's list: "*.example.com;10.1.2.3;<local>"
    std::wstring user;
    std::wstring password;
};

// Without a proxy variable the default choice stands, and the system's settings decide. Otherwise
// the variable is split into server and credentials, and the no-proxy list is rewritten in
// WinHTTP's form.
ProxyChoice proxyFor(const winhttp::Url& url) {
    ProxyChoice choice;
    auto proxy = url.secure ? firstSet({"https_proxy", "HTTPS_PROXY"}) : firstSet({"http_proxy"});
    if (!proxy) return choice;
    std::string bypass;
    if (auto noProxy = firstSet({"no_proxy", "NO_PROXY"})) {
        std::string_view rest = *noProxy;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view entry = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            if (entry.empty()) continue;
            // A lone star turns the proxy off for every host, whatever entries came before it.
            if (entry == "*") return ProxyChoice{WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}, {}, {}};
            if (!bypass.empty()) bypass += ';';
            if (entry.starts_with('.')) bypass += '*';
            bypass += entry;
            // A plain name covers its subdomains too: "example.com" becomes
            // "example.com;*.example.com", while ".example.com" becomes just "*.example.com".
            if (!entry.starts_with('.') && !entry.starts_with('*')) bypass += ";*." + std::string(entry);
        }
    }
    // Loopback never goes through a proxy.
    bypass += bypass.empty() ? "<local>;localhost;127.0.0.1;[::1]" : ";<local>;localhost;127.0.0.1;[::1]";

    std::string server = *proxy;
    if (auto scheme = server.find("://"); scheme != std::string::npos) server.erase(0, scheme + 3);
    if (auto slash = server.find('/'); slash != std::string::npos) server.resize(slash);
    // The last @ ends the credentials and the first colon splits them, so "user:p@ss@proxy:8080"
    // gives user "user", password "p@ss" and server "proxy:8080".
    if (auto at = server.rfind('@'); at != std::string::npos) {
        const std::string credentials = server.substr(0, at);
        server.erase(0, at + 1);
        const auto colon = credentials.find(':');
        choice.user = Widen(credentials.substr(0, colon));
        if (colon != std::string::npos) choice.password = Widen(credentials.substr(colon + 1));
    }
    choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    choice.server = Widen(server);
    choice.bypass = Widen(bypass);
    return choice;
}

winhttp::Handle openSession(const ProxyChoice& proxy) {
    // WinHTTP expects null here, not an empty string, unless a proxy is named.
    const wchar_t* server = proxy.server.empty() ? WINHTTP_NO_PROXY_NAME : proxy.server.c_str();
    const wchar_t* bypass = proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str();
    // The flags are 0, so the session is synchronous: each later call blocks until it finishes or
    // times out, which is why HttpGet renews the timeouts between steps.
    winhttp::Handle session(::WinHttpOpen(L"Morvik", proxy.access, server, bypass, 0));
    // Systems before Windows 8.1 know only the older setting for the system's proxy.
    if (!session && proxy.access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
        session.reset(::WinHttpOpen(L"Morvik", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    }
    return session;
}

}  // namespace

Result<HttpOutcome> HttpGet(const std::string& url, const BodySink& sink, const HttpLimits& limits) {
    const std::chrono::milliseconds timeout = limits.overall;
    const std::chrono::milliseconds stall{((limits.stall.count() + 999) / 1000) * 1000};
    const auto failure = [&url](const std::string& why) { return fail(fmt::format("Get \"{}\": {}", url, why)); };
    auto parsed = winhttp::ParseUrl(url);
    if (!parsed) return failure(parsed.error().message());
    if (parsed->secure && firstSet({"MORVIK_EXTRA_CA_FILE"})) {
        // WinHTTP trusts the system's certificate store only.
        return failure("MORVIK_EXTRA_CA_FILE is not supported on Windows: add the CA to the certificate store instead");
    }
    const std::optional<Clock::time_point> deadline =
        timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt;

    const ProxyChoice proxy = proxyFor(*parsed);
    winhttp::Handle session = openSession(proxy);
    if (!session) return failure(winhttp::ErrorText(::GetLastError()));
    winhttp::UseModernTls(session.get());
    winhttp::Handle connection(::WinHttpConnect(session.get(), parsed->host.c_str(), parsed->port, 0));
    if (!connection) return failure(winhttp::ErrorText(::GetLastError()));
    winhttp::Handle request(::WinHttpOpenRequest(connection.get(), L"GET", parsed->pathAndQuery.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 parsed->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure(winhttp::ErrorText(::GetLastError()));
    DWORD redirects = kMaxRedirects;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects));
    if (!proxy.user.empty()) {
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxy.user.c_str()),
                           static_cast<DWORD>(proxy.user.size()));
        ::WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD,
                           const_cast<wchar_t*>(proxy.password.c_str()), static_cast<DWORD>(proxy.password.size()));
    }

    // Every step may take what is left of the overall time, and no step starts once it is gone.
    const auto timedOut = [&] {
        return failure(fmt::format("timed out after {} milliseconds", timeout.count()));
    };
    // A stall limit bounds each step as well: a step that waits that long has received nothing.
    const auto budget = [&]() -> bool {
        std::chrono::milliseconds step = stall;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return false;
            if (step.count() == 0 || left < step) step = left;
        }
        if (step.count() == 0) return true;
        const int ms = winhttp::TimeoutMs(step);
        return ::WinHttpSetTimeouts(request.get(), ms, ms, ms, ms) != FALSE;
    };
    const auto stepFailed = [&](DWORD error) {
        if (winhttp::IsTimeout(error) && deadline && Clock::now() >= *deadline - std::chrono::milliseconds(50)) {
            return timedOut();
        }
        if (winhttp::IsTimeout(error) && stall.count() > 0) {
            return failure(fmt::format("nothing received for {} s", stall.count() / 1000));
        }
        return failure(winhttp::ErrorText(error));
    };

    if (!budget()) return timedOut();
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return stepFailed(::GetLastError());
    }
    if (!budget()) return timedOut();
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return stepFailed(::GetLastError());

    HttpOutcome outcome;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return failure(winhttp::ErrorText(::GetLastError()));
    }
    outcome.status = static_cast<long>(status);
    // A refused request's body is not taken for the content.
    if (limits.successOnly && (status < 200 || status > 299)) return failure(fmt::format("HTTP status {}", status));

    std::vector<char> buffer(kChunk);
    for (;;) {
        if (!budget()) return timedOut();
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.get(), &available)) return stepFailed(::GetLastError());
        if (available == 0) break;
        DWORD read = 0;
        if (!::WinHttpReadData(request.get(), buffer.data(), std::min(available, kChunk), &read)) {
            return stepFailed(::GetLastError());
        }
        if (read == 0) break;
        if (auto taken = sink(std::string_view(buffer.data(), read)); !taken) return std::unexpected(taken.error());
    }
    return outcome;
}


}  // namespace morvik::core
