// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/registry.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "wide.hpp"

namespace morvik::platform {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

HKEY rootOf(Hive hive) {
    return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

class KeyHandle {
public:
    explicit KeyHandle(HKEY key) : key_(key) {}
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() { ::RegCloseKey(key_); }
    [[nodiscard]] HKEY get() const { return key_; }

private:
    HKEY key_;
};

// A stored string as text: REG_SZ and REG_EXPAND_SZ (unexpanded, as stored), without the
// terminating nulls that may or may not have been stored with it.
std::string textOf(const std::vector<BYTE>& data, DWORD size) {
    std::wstring text(size / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return win::Narrow(text);
}

// The string values of an open key, by lower-case name.
Result<std::map<std::string, std::string>> stringValues(HKEY key, std::string_view path) {
    DWORD count = 0;
    DWORD maxName = 0;
    DWORD maxData = 0;
    LSTATUS status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                                        &maxData, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
        return fail(fmt::format("cannot read registry key {}: {}", path, win::ErrorText(static_cast<DWORD>(status))));
    }
    std::map<std::string, std::string> values;
    std::wstring name(maxName + 1, L'\0');
    std::vector<BYTE> data(maxData + sizeof(wchar_t));
    for (DWORD i = 0; i < count; ++i) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        status = ::RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;  // a value was removed while we read
        if (status != ERROR_SUCCESS) {
            return fail(fmt::format("cannot read registry key {}: {}", path, win::ErrorText(static_cast<DWORD>(status))));
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        values[lower(win::Narrow(std::wstring_view(name.data(), nameSize)))] = textOf(data, dataSize);
    }
    return values;
}

}  // namespace

std::string HiveFile(Hive hive) {
    return hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
    const auto it = values_.find(lower(name));
    if (it == values_.end()) return fail(fmt::format("registry value \"{}\" not found", name));
    return it->second;
}

Result<RegistryKey> OpenRegistryKey(Hive hive, std::string_view path) {
    // A 32-bit installer writes its uninstall key into the 32-bit view (WOW6432Node on 64-bit
    // Windows), a 64-bit one into the 64-bit view: the key is looked for in both, 64-bit first.
    const std::wstring widePath = win::Widen(path);
    LSTATUS last = ERROR_FILE_NOT_FOUND;
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY raw = nullptr;
        last = ::RegOpenKeyExW(rootOf(hive), widePath.c_str(), 0, KEY_READ | view, &raw);
        if (last == ERROR_FILE_NOT_FOUND) continue;
        if (last != ERROR_SUCCESS) break;
        const KeyHandle key(raw);
        auto values = stringValues(key.get(), path);
        if (!values) return std::unexpected(values.error());
        RegistryKey result;
        result.values_ = std::move(*values);
        return result;
    }
    if (last == ERROR_FILE_NOT_FOUND) return fail(fmt::format("registry key {} not found", path));
    return fail(fmt::format("cannot open registry key {}\\{}: {}", HiveFile(hive), path,
                            win::ErrorText(static_cast<DWORD>(last))));
}

}  // namespace morvik::platform
