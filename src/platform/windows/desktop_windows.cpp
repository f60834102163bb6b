// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "morvik/platform/x11_windows.hpp"
#include "wide.hpp"

// The same interface as on X11, served by user32: top-level windows, their titles, classes and
// processes, and activation.

namespace morvik::platform {
namespace {

WindowInfo describe(HWND hwnd) {
    WindowInfo info;
    info.id = static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(hwnd));  // window handles fit in 32 bits
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    info.pid = static_cast<pid_t>(pid);
    // Titles of other processes' windows are read without sending them a message, so a hung
    // window cannot hang the search.
    wchar_t title[512];
    const int titleLength = ::InternalGetWindowText(hwnd, title, 512);
    info.title = win::Narrow(std::wstring_view(title, static_cast<std::size_t>(std::max(titleLength, 0))));
    wchar_t className[256];
    const int classLength = ::GetClassNameW(hwnd, className, 256);
    info.className = win::Narrow(std::wstring_view(className, static_cast<std::size_t>(std::max(classLength, 0))));
    info.visible = ::IsWindowVisible(hwnd) != FALSE;
    info.owned = ::GetWindow(hwnd, GW_OWNER) != nullptr;
    RECT client{};
    if (::GetClientRect(hwnd, &client)) {
        info.width = client.right - client.left;
        info.height = client.bottom - client.top;
    }
    return info;
}

BOOL CALLBACK collect(HWND hwnd, LPARAM list) {
    reinterpret_cast<std::vector<WindowInfo>*>(list)->push_back(describe(hwnd));
    return TRUE;
}

}  // namespace

// EnumWindows lists from the top of the stacking order; the interface's order is from the bottom.
Result<std::vector<WindowInfo>> ListTopLevelWindows() {
    std::vector<WindowInfo> windows;
    if (!::EnumWindows(collect, reinterpret_cast<LPARAM>(&windows))) {
        return fail("cannot list the desktop's windows: " + win::LastErrorText());
    }
    std::reverse(windows.begin(), windows.end());
    return windows;
}

Result<WindowInfo> FindTopLevelWindow(const std::function<bool(const WindowInfo&)>& match,
                                      const std::string& notFoundMessage) {
    auto windows = ListTopLevelWindows();
    if (!windows) return std::unexpected(windows.error());
    for (auto& window : *windows) {
        if (match(window)) return std::move(window);
    }
    return fail(notFoundMessage);
}

Result<WindowInfo> FindWindowByPid(pid_t pid) {
    return FindTopLevelWindow([pid](const WindowInfo& w) { return pid != 0 && w.pid == pid && w.visible && !w.owned; },
                              fmt::format("no window with pid {} found", pid));
}

VoidResult ActivateWindow(WindowId window) {
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
    if (!::IsWindow(hwnd)) return fail(fmt::format("no window {}", window));
    ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
    // Windows gives the foreground only to the process the user last worked with; without it the
    // window at least comes to the top and flashes in the task bar.
    if (!::SetForegroundWindow(hwnd)) {
        ::BringWindowToTop(hwnd);
        FLASHWINFO flash{sizeof(FLASHWINFO), hwnd, FLASHW_TRAY | FLASHW_TIMERNOFG, 0, 0};
        ::FlashWindowEx(&flash);
    }
    return {};
}

VoidResult ActivateProcessWindow(pid_t pid) {
    auto window = FindWindowByPid(pid);
    if (!window) return std::unexpected(window.error());
    return ActivateWindow(window->id);
}

}  // namespace morvik::platform
