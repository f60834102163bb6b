// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/open_uri.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "wide.hpp"

namespace morvik::platform {

VoidResult OpenUri(const std::string& uri) {
    if (uri.empty()) return fail("no link to open");
    if (uri.find('\0') != std::string::npos) return fail("link contains a NUL character");
    const auto colon = uri.find(':');
    if (colon == std::string::npos) return fail("link has no scheme: " + uri);
    std::string scheme = uri.substr(0, colon);
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The shell's "open" action runs whatever a scheme or file type is bound to (a program, a
    // file, a settings page): only web links go to it, and they go to the user's browser.
    if (scheme != "http" && scheme != "https") return fail("only http and https links are opened");

    const std::wstring wide = win::Widen(uri);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return fail(fmt::format("cannot open link: {}", win::ErrorText(static_cast<DWORD>(result))));
    return {};
}

}  // namespace morvik::platform
