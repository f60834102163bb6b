// SPDX-License-Identifier: Apache-2.0
// WebSocket client on WinHTTP, in its asynchronous mode: every operation is started under a lock
// that Close() also takes, and its completion arrives through WinHTTP's status callback. So
// Close() from any thread can end a pending Read() or WriteText() at once, and no handle is used
// after it was closed. The buffers WinHTTP reads and writes live in a block that stays until
// WinHTTP reports the last of its handles gone.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvik/core/winhttp_support.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/service/websocket.hpp"
#include "wide.hpp"

namespace morvik::service {
namespace {

using Clock = std::chrono::steady_clock;
using core::winhttp::ErrorText;
using platform::win::Narrow;
using platform::win::Widen;

constexpr DWORD kReceiveChunk = 64 * 1024;
constexpr std::size_t kMaxDeclinedBody = 64 * 1024;  // of a refusal's body, kept for the caller

// What WinHTTP reported for one asynchronous operation.
struct Completion {
    DWORD error = 0;  // 0: success
    DWORD bytes = 0;
    WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

struct Shared;

// The context WinHTTP passes back to the callback: which handle of the connection spoke.
struct Tag {
    Shared* shared = nullptr;
    bool socket = false;  // the WebSocket handle; otherwise the upgrade request
};

// Everything the status callback touches. It keeps itself alive while WinHTTP may still call
// back for one of its handles, however long the connection object lives.
struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Completion> request;  // the upgrade request's current step
    std::optional<Completion> receive;
    std::optional<Completion> send;
    bool closing = false;  // set by Close(): every wait ends at once
    int handles = 0;       // handles whose callbacks may still come
    std::shared_ptr<Shared> self;
    Tag requestTag{this, false};
    Tag socketTag{this, true};
    std::vector<char> receiveBuffer = std::vector<char>(kReceiveChunk);
    std::string sendBuffer;

    ~Shared() {
        ::SecureZeroMemory(receiveBuffer.data(), receiveBuffer.size());
        if (!sendBuffer.empty()) ::SecureZeroMemory(sendBuffer.data(), sendBuffer.size());
    }

    // Under mu: one more handle will call back with a tag of this block.
    void adopt(const std::shared_ptr<Shared>& owner) {
        ++handles;
        self = owner;
    }

    void complete(std::optional<Completion>& slot, Completion done) {
        {
            std::lock_guard lock(mu);
            slot = done;
        }
        changed.notify_all();
    }

    void handleGone() {
        std::shared_ptr<Shared> last;
        {
            std::lock_guard lock(mu);
            if (--handles == 0) last = std::move(self);
        }
        // `last` may be the final owner: the block goes when it does, after the lock was let go.
    }

    // Waits for an operation's completion until the deadline; empty when the time ran out or the
    // connection was closed.
    std::optional<Completion> await(std::optional<Completion>& slot, std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mu);
        const auto ready = [&] { return slot.has_value() || closing; };
        if (deadline) {
            changed.wait_until(lock, *deadline, ready);
        } else {
            changed.wait(lock, ready);
        }
        if (closing || !slot) return std::nullopt;
        return std::exchange(slot, std::nullopt);
    }

    void reset(std::optional<Completion>& slot) {
        std::lock_guard lock(mu);
        slot.reset();
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* tag = reinterpret_cast<Tag*>(context);
    if (tag == nullptr) return;  // the session and connection handles
    Shared& shared = *tag->shared;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        shared.handleGone();
        return;
    }
    if (tag->socket) {
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
                const auto* done = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
                shared.complete(shared.receive, {0, done->dwBytesTransferred, done->eBufferType});
                break;
            }
            case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
                shared.complete(shared.send, {});
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
                const auto* failed = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
                const DWORD error = failed->AsyncResult.dwError != 0 ? failed->AsyncResult.dwError : ERROR_GEN_FAILURE;
                if (failed->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) {
                    shared.complete(shared.receive, {error});
                } else if (failed->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION) {
                    shared.complete(shared.send, {error});
                }
                break;
            }
            default:
                break;
        }
        return;
    }
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            shared.complete(shared.request, {});
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            shared.complete(shared.request, {0, *static_cast<DWORD*>(info)});
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            shared.complete(shared.request, {0, length});
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* failed = static_cast<WINHTTP_ASYNC_RESULT*>(info);
            shared.complete(shared.request, {failed->dwError != 0 ? failed->dwError : ERROR_GEN_FAILURE});
            break;
        }
        default:
            break;
    }
}

// Appends to a message, wiping any block it outgrows: messages carry key passwords.
void appendWiping(std::string& message, std::string_view chunk) {
    if (message.size() + chunk.size() > message.capacity()) {
        std::string larger;
        larger.reserve(std::max(message.size() + chunk.size(), message.capacity() * 2));
        larger = message;
        if (!message.empty()) ::SecureZeroMemory(message.data(), message.size());
        message.swap(larger);
    }
    message.append(chunk);
}

class WinHttpConnection final : public WebSocketConnection {
public:
    WinHttpConnection(std::shared_ptr<Shared> shared, core::winhttp::Handle session, core::winhttp::Handle connection,
                      core::winhttp::Handle socket)
        : shared_(std::move(shared)),
          session_(std::move(session)),
          connection_(std::move(connection)),
          socket_(std::move(socket)) {}

    ~WinHttpConnection() override { Close(); }

    WinHttpConnection(const WinHttpConnection&) = delete;
    WinHttpConnection& operator=(const WinHttpConnection&) = delete;

    Result<std::string> Read() override {
        std::lock_guard reading(readMutex_);
        std::string message;
        for (;;) {
            {
                std::lock_guard lock(handlesMutex_);
                if (closed_) return fail("websocket: read: the connection is closed");
                shared_->reset(shared_->receive);
                const DWORD error = ::WinHttpWebSocketReceive(socket_.get(), shared_->receiveBuffer.data(),
                                                              kReceiveChunk, nullptr, nullptr);
                if (error != NO_ERROR) return fail("websocket: read: " + ErrorText(error));
            }
            auto done = shared_->await(shared_->receive, std::nullopt);
            if (!done) return fail("websocket: read: the connection is closed");
            if (done->error != 0) return fail("websocket: read: " + ErrorText(done->error));
            if (done->type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return fail("websocket: read: " + closeReason());
            const std::string_view chunk(shared_->receiveBuffer.data(), std::min(done->bytes, kReceiveChunk));
            appendWiping(message, chunk);
            ::SecureZeroMemory(shared_->receiveBuffer.data(), chunk.size());
            if (done->type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                done->type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
                return message;
            }
        }
    }

    VoidResult WriteText(std::string_view text) override {
        std::lock_guard writing(writeMutex_);  // one message at a time: frames never interleave
        {
            std::lock_guard lock(handlesMutex_);
            if (closed_) return fail("websocket: write: the connection is closed");
            shared_->reset(shared_->send);
            // WinHTTP reads the bytes after this call returns, maybe after Close(): they go with
            // the shared block, not with the caller's.
            shared_->sendBuffer.assign(text);
            const DWORD error =
                ::WinHttpWebSocketSend(socket_.get(), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                       shared_->sendBuffer.data(), static_cast<DWORD>(shared_->sendBuffer.size()));
            if (error != NO_ERROR) return fail("websocket: write: " + ErrorText(error));
        }
        auto done = shared_->await(shared_->send, std::nullopt);
        if (!done) return fail("websocket: write: the connection is closed");
        {
            std::lock_guard lock(handlesMutex_);
            ::SecureZeroMemory(shared_->sendBuffer.data(), shared_->sendBuffer.size());
            shared_->sendBuffer.clear();
        }
        if (done->error != 0) return fail("websocket: write: " + ErrorText(done->error));
        return {};
    }

    void Close() override {
        std::lock_guard lock(handlesMutex_);
        if (closed_) return;
        closed_ = true;
        {
            std::lock_guard waits(shared_->mu);
            shared_->closing = true;
        }
        shared_->changed.notify_all();
        // No operation starts any more: the handles can go. WinHTTP cancels what is outstanding
        // (its callbacks take only the shared block's lock).
        socket_.reset();
        connection_.reset();
        session_.reset();
    }

private:
    // "the server closed the connection (1000 bye)", from the close frame it sent.
    std::string closeReason() {
        USHORT status = 0;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD reasonLength = 0;
        std::lock_guard lock(handlesMutex_);
        if (closed_ || ::WinHttpWebSocketQueryCloseStatus(socket_.get(), &status, reason, sizeof(reason),
                                                          &reasonLength) != NO_ERROR) {
            return "the server closed the connection";
        }
        std::string text = fmt::format("the server closed the connection ({}", status);
        if (reasonLength > 0) text += " " + std::string(reason, std::min<DWORD>(reasonLength, sizeof(reason)));
        return text + ")";
    }

    std::shared_ptr<Shared> shared_;
    std::mutex readMutex_;
    std::mutex writeMutex_;
    std::mutex handlesMutex_;  // starting an operation and closing the handles exclude each other
    bool closed_ = false;
    core::winhttp::Handle session_;
    core::winhttp::Handle connection_;
    core::winhttp::Handle socket_;
};

// A header that would end early or add headers of its own is never sent.

struct Target {
    bool tls = false;
    core::winhttp::Url url;
};

// "ws://" and "wss://" URLs are taken apart as their "http://" and "https://" twins.
Result<Target> parseWsUrl(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) return fail("malformed ws or wss URL: " + url);
    std::string scheme = url.substr(0, separator);
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Target target;
    if (scheme == "wss") {
        target.tls = true;
    } else if (scheme != "ws") {
        return fail("bad scheme \"" + scheme + "\" in WebSocket URL");
    }
    auto parsed = core::winhttp::ParseUrl((target.tls ? "https" : "http") + url.substr(separator));
    if (!parsed) return fail("malformed ws or wss URL: " + url);
    target.url = std::move(*parsed);
    return target;
}

// The proxy the environment names for this URL, for WinHTTP. WinHTTP speaks plain HTTP to a proxy,
// so only "http://" proxies serve; any other setting fails the dial, named by its variable only
// (its value may hold a password).
struct ProxySetting {
    std::wstring server;  // "host:port"; empty: none
    std::wstring user;
    std::wstring password;
};

// "pa%20ss" as "pa ss": user names and passwords in a URL are percent-encoded UTF-8.
std::wstring percentDecoded(std::wstring_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto hex = [](wchar_t c) -> int {
            if (c >= L'0' && c <= L'9') return c - L'0';
            if (c >= L'a' && c <= L'f') return c - L'a' + 10;
            if (c >= L'A' && c <= L'F') return c - L'A' + 10;
            return -1;
        };
        if (text[i] == L'%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            bytes += Narrow(text.substr(i, 1));
        }
    }
    return Widen(bytes);
}

Result<std::optional<ProxySetting>> proxyFor(const Target& target, const EnvLookup& env) {
    std::string variable;
    auto raw = ProxyForUrl(target.tls ? "wss" : "ws", target.url.hostUtf8, target.url.portText, env, &variable);
    if (!raw) return std::optional<ProxySetting>{};
    auto invalid = [&](std::string_view why) {
        return fail("invalid proxy setting " + variable + ": " + std::string(why));
    };
    std::string text = raw->find("://") == std::string::npos ? "http://" + *raw : *raw;
    std::string scheme = text.substr(0, text.find("://"));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http") return invalid("scheme \"" + scheme + "\" is not supported on Windows (http)");

    const std::wstring wide = Widen(text);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUserNameLength = static_cast<DWORD>(-1);
    parts.dwPasswordLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        return invalid("not a URL with a host");
    }
    ProxySetting proxy;
    proxy.server = std::wstring(parts.lpszHostName, parts.dwHostNameLength) + L":" + std::to_wstring(parts.nPort);
    if (parts.lpszUserName != nullptr) proxy.user = percentDecoded({parts.lpszUserName, parts.dwUserNameLength});
    if (parts.lpszPassword != nullptr) proxy.password = percentDecoded({parts.lpszPassword, parts.dwPasswordLength});
    return std::optional<ProxySetting>{std::move(proxy)};
}

bool isLoopback(const std::string& host) {
    std::string lower = host;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "localhost" || lower.ends_with(".localhost") || lower.starts_with("127.") || lower == "::1";
}

// The handshake's response as WinHTTP parsed it.
HandshakeResponse responseOf(HINTERNET request) {
    HandshakeResponse response;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        response.status = static_cast<int>(status);
    }
    auto text = [&](DWORD which) {
        DWORD bytes = 0;
        ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                              WINHTTP_NO_HEADER_INDEX);
        if (bytes == 0) return std::string();
        std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &bytes,
                                   WINHTTP_NO_HEADER_INDEX)) {
            return std::string();
        }
        buffer.resize(bytes / sizeof(wchar_t));
        return Narrow(buffer);
    };
    response.reason = text(WINHTTP_QUERY_STATUS_TEXT);
    // "HTTP/1.1 401 Unauthorized\r\nName: value\r\n...": the lines after the status line.
    const std::string raw = text(WINHTTP_QUERY_RAW_HEADERS_CRLF);
    std::string_view rest = raw;
    bool statusLine = true;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        if (std::exchange(statusLine, false) || line.empty()) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return response;
}

// One dial: the handles it opens and the steps it waits for, all within one deadline.
class Dial {
public:
    Dial(const Target& target, const WsDialOptions& options)
        : target_(target), options_(options), deadline_(Clock::now() + options.handshakeTimeout) {}

    ~Dial() {
        // Handles of a dial that did not end in a connection; closing cancels what they still do.
        request_.reset();
        connection_.reset();
        session_.reset();
    }

    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;

    DialResult Run(const std::optional<ProxySetting>& proxy) {
        DialResult result;
        if (auto failed = open(proxy)) {
            result.error = std::move(failed);
            return result;
        }
        if (auto failed = exchange()) {
            result.error = std::move(failed);
            return result;
        }
        result.response = responseOf(request_.get());
        if (result.response->status != 101) {
            result.response->body = declinedBody();
            result.error = Error("websocket: bad handshake");
            return result;
        }
        core::winhttp::Handle socket(
            ::WinHttpWebSocketCompleteUpgrade(request_.get(), reinterpret_cast<DWORD_PTR>(&shared_->socketTag)));
        if (!socket) {
            result.error = Error("websocket: handshake: " + ErrorText(::GetLastError()));
            return result;
        }
        {
            std::lock_guard lock(shared_->mu);
            shared_->adopt(shared_);
        }
        request_.reset();
        result.connection = std::make_shared<WinHttpConnection>(std::move(shared_), std::move(session_),
                                                                std::move(connection_), std::move(socket));
        return result;
    }

private:
    std::optional<Error> open(const std::optional<ProxySetting>& proxy) {
        const auto failed = [](std::string_view what) {
            return Error(fmt::format("websocket: {}: {}", what, ErrorText(::GetLastError())));
        };
        // Loopback is reached directly; elsewhere the environment's proxy, otherwise the system's.
        DWORD access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
        if (proxy) {
            access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        } else if (isLoopback(target_.url.hostUtf8)) {
            access = WINHTTP_ACCESS_TYPE_NO_PROXY;
        }
        session_.reset(::WinHttpOpen(L"Morvik", access, proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        if (!session_ && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {  // before Windows 8.1
            session_.reset(::WinHttpOpen(L"Morvik", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        }
        if (!session_) return failed("open");
        core::winhttp::UseModernTls(session_.get());
        const int ms = core::winhttp::TimeoutMs(options_.handshakeTimeout);
        ::WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
        if (::WinHttpSetStatusCallback(session_.get(), &onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
            return failed("open");
        }
        connection_.reset(::WinHttpConnect(session_.get(), target_.url.host.c_str(), target_.url.port, 0));
        if (!connection_) return failed("connect");
        request_.reset(::WinHttpOpenRequest(connection_.get(), L"GET", target_.url.pathAndQuery.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            target_.tls ? WINHTTP_FLAG_SECURE : 0));
        if (!request_) return failed("connect");
        auto* tag = &shared_->requestTag;
        if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &tag, sizeof(tag))) {
            return failed("connect");
        }
        {
            std::lock_guard lock(shared_->mu);
            shared_->adopt(shared_);
        }
        if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
            return failed("upgrade");
        }
        // The answer to the upgrade is the caller's to judge: no redirect, no cookie, no login of
        // WinHTTP's own with the user's Windows credentials.
        DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
        DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
        ::WinHttpSetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof(autologon));
        // The proxy's user and password (Basic): WinHTTP sends them when the proxy asks (407).
        if (proxy && !proxy->user.empty() &&
            !::WinHttpSetCredentials(request_.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                     proxy->user.c_str(), proxy->password.c_str(), nullptr)) {
            return failed("proxy credentials");
        }
        if (!options_.headers.empty()) {
            std::string lines;
            for (const auto& [name, value] : options_.headers) lines += name + ": " + value + "\r\n";
            const std::wstring wide = Widen(lines);
            if (!::WinHttpAddRequestHeaders(request_.get(), wide.c_str(), static_cast<DWORD>(wide.size()),
                                            WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
                return failed("handshake headers");
            }
        }
        return std::nullopt;
    }

    // Sends the upgrade request and waits for the response's headers.
    std::optional<Error> exchange() {
        if (auto failed = step("websocket: handshake", [&] {
                return ::WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                            0, 0, 0);
            })) {
            return failed;
        }
        return step("websocket: handshake", [&] { return ::WinHttpReceiveResponse(request_.get(), nullptr); });
    }

    // Starts a step of the request and waits for its completion within the deadline.
    template <class Start>
    std::optional<Error> step(std::string_view what, Start start) {
        shared_->reset(shared_->request);
        if (!start()) return Error(fmt::format("{}: {}", what, ErrorText(::GetLastError())));
        return finish(what);
    }

    std::optional<Error> finish(std::string_view what) {
        auto done = shared_->await(shared_->request, deadline_);
        if (!done) {
            // Closing the handles cancels the step; its completion may still come, into the shared block.
            request_.reset();
            return Error("websocket: handshake timed out");
        }
        if (core::winhttp::IsTimeout(done->error)) return Error("websocket: handshake timed out");
        if (done->error != 0) return Error(fmt::format("{}: {}", what, ErrorText(done->error)));
        lastBytes_ = done->bytes;
        return std::nullopt;
    }

    // As much of a refusal's body as comes before the deadline, up to a limit.
    std::string declinedBody() {
        std::string body;
        std::vector<char> buffer(4096);
        while (body.size() < kMaxDeclinedBody) {
            if (step("read", [&] { return ::WinHttpQueryDataAvailable(request_.get(), nullptr); }) || lastBytes_ == 0) {
                break;
            }
            const DWORD want = std::min<DWORD>({lastBytes_, static_cast<DWORD>(buffer.size()),
                                                static_cast<DWORD>(kMaxDeclinedBody - body.size())});
            // The buffer outlives a read cut short by the deadline only if it is the shared block's.
            shared_->reset(shared_->request);
            if (!::WinHttpReadData(request_.get(), shared_->receiveBuffer.data(), want, nullptr)) break;
            if (finish("read") || lastBytes_ == 0) break;
            body.append(shared_->receiveBuffer.data(), std::min(lastBytes_, want));
        }
        return body;
    }

    const Target& target_;
    const WsDialOptions& options_;
    const Clock::time_point deadline_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    core::winhttp::Handle session_;
    core::winhttp::Handle connection_;
    core::winhttp::Handle request_;
    DWORD lastBytes_ = 0;
};

}  // namespace

DialResult DialWebSocket(const std::string& url, const WsDialOptions& options) {
    DialResult result;
    auto target = parseWsUrl(url);
    if (!target) {
        result.error = target.error();
        return result;
    }
    EnvLookup env =
        options.env ? options.env : EnvLookup([](const std::string& name) { return platform::GetEnv(name); });
    auto proxy = proxyFor(*target, env);
    if (!proxy) {
        result.error = proxy.error();
        return result;
    }
    if (auto bad = CheckHandshakeHeaders(options.headers)) {
        result.error = std::move(bad);
        return result;
    }
    if (target->tls && !options.extraCaFile.empty()) {
        // WinHTTP trusts the system's certificate store only.
        result.error = Error("tls: an extra CA file is not supported on Windows: add the CA to the certificate store");
        return result;
    }
    try {
        Dial dial(*target, options);
        return dial.Run(*proxy);
    } catch (const std::exception& ex) {  // allocation or thread failures; nothing may escape
        result.error = Error(std::string("websocket: ") + ex.what());
        return result;
    }
}

}  // namespace morvik::service
