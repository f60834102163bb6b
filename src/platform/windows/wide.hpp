// SPDX-License-Identifier: Apache-2.0
#pragma once

// Text at the Win32 boundary: the rest of the program speaks UTF-8, Windows' wide functions speak
// UTF-16. Plus the system's text for a Win32 error code.

#include <windows.h>

#include <string>
#include <string_view>

namespace morvik::platform::win {

// UTF-8 to UTF-16; invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// "<system text> (error <code>)" for a GetLastError() value.
std::string ErrorText(DWORD code);

// ErrorText(GetLastError()), taken at once so that nothing in between changes it.
std::string LastErrorText();

// Closes a kernel handle once; INVALID_HANDLE_VALUE and null are both "no handle".
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Handle() { reset(); }

    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace morvik::platform::win
