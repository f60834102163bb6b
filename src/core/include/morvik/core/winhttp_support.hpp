// SPDX-License-Identifier: Apache-2.0
#pragma once

// Pieces the WinHTTP clients (downloads and WebSockets) share. Windows only.

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>

#include "morvik/core/error.hpp"

namespace morvik::core::winhttp {

// Closes a WinHTTP handle once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HINTERNET h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Handle() { reset(); }

    [[nodiscard]] HINTERNET get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HINTERNET release() {
        HINTERNET h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HINTERNET h = nullptr) {
        if (h_ != nullptr) ::WinHttpCloseHandle(h_);
        h_ = h;
    }

private:
    HINTERNET h_ = nullptr;
};

// "the connection with the server was reset (error 12030)": WinHTTP's own codes by name, others
// as the system words them.
std::string ErrorText(DWORD code);

// Whether an error says that a time-out passed: WinHTTP's own code, or the socket's (which Wine's
// WinHTTP passes on as it is).
bool IsTimeout(DWORD code);

// An "http://" or "https://" URL taken apart.
struct Url {
    bool secure = false;
    std::wstring host;  // without brackets
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery;  // "/" at least
    std::string hostUtf8;
    std::string portText;
};

Result<Url> ParseUrl(const std::string& url);

// TLS 1.2 and 1.3 only, whatever the system's defaults (older systems default to TLS 1.0).
void UseModernTls(HINTERNET session);

// Milliseconds for WinHTTP's time-outs, where 0 would mean "none": at least 1, at most INT_MAX.
int TimeoutMs(std::chrono::milliseconds left);

}  // namespace morvik::core::winhttp
