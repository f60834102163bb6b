// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/environment.hpp"

#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>

#include "wide.hpp"

namespace morvik::platform {

std::optional<std::string> GetEnv(const std::string& name) {
    // The process environment itself (what SetEnvironmentVariableW changes and children inherit),
    // not the C runtime's copy of it.
    const std::wstring wideName = win::Widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::Narrow(value);
        }
        value.resize(n);  // n counts the terminating null when the buffer was too small
    }
}

std::optional<std::string> LocalAppDataDir() {
    if (auto dir = GetEnv("LocalAppData"); dir && !dir->empty()) return dir;
    wchar_t* path = nullptr;
    std::optional<std::string> dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path))) {
        dir = win::Narrow(path);
    }
    ::CoTaskMemFree(path);
    return dir;
}

std::string SystemTempDir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    std::wstring dir = n > 0 && n <= MAX_PATH + 1 ? std::wstring(buffer, n) : std::wstring(L"C:\\Windows\\Temp");
    // Without its trailing separator, except for a drive's root ("C:\").
    while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return win::Narrow(dir);
}

std::optional<std::string> ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::nullopt;
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);  // long paths: GetModuleFileNameW cuts them without an error
    }
    const auto cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return std::nullopt;
    path.resize(cut);
    return win::Narrow(path);
}

std::optional<std::string> CurrentUserName() {
    wchar_t buffer[UNLEN + 1];
    DWORD size = UNLEN + 1;
    if (::GetUserNameW(buffer, &size) && size > 1) return win::Narrow(std::wstring_view(buffer, size - 1));
    if (auto user = GetEnv("USERNAME"); user && !user->empty()) return user;
    return std::nullopt;
}

}  // namespace morvik::platform
