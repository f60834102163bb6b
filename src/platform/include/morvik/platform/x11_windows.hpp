// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "morvik/error.hpp"

namespace morvik::platform {

// Top-level windows of the X11 desktop named by DISPLAY: listing, search and activation. This
// interface carries no X11 types, so that callers never include X11 headers. On Windows the same
// functions serve user32's top-level windows (the instance name stays empty there).

using WindowId = std::uint32_t;

struct WindowInfo {
    WindowId id = 0;
    pid_t pid = 0;          // _NET_WM_PID; 0 when the window does not say
    std::string title;      // _NET_WM_NAME, else WM_NAME
    std::string className;  // the class part of WM_CLASS
    std::string instance;   // the instance part of WM_CLASS
    bool visible = false;   // mapped and viewable
    bool owned = false;     // has an owner window (WM_TRANSIENT_FOR)
    int width = 0;          // size of the client window, without a window-manager frame
    int height = 0;
};

// The client windows of the desktop in stacking order from the bottom: the window manager's
// client list when one runs, otherwise the root's children (looking one level into frames).
Result<std::vector<WindowInfo>> ListTopLevelWindows();

// The first window of the list for which match is true; fails with notFoundMessage otherwise.
Result<WindowInfo> FindTopLevelWindow(const std::function<bool(const WindowInfo&)>& match,
                                      const std::string& notFoundMessage);

// The process's main window: visible, without an owner, its _NET_WM_PID equal to a non-zero pid.
// Fails with "no window with pid <pid> found".
Result<WindowInfo> FindWindowByPid(pid_t pid);

// Shows the window restored and makes it the active one: through the window manager
// (_NET_ACTIVE_WINDOW) when one runs, else by mapping, raising and focusing it.
VoidResult ActivateWindow(WindowId window);

// FindWindowByPid, then ActivateWindow.
VoidResult ActivateProcessWindow(pid_t pid);

}  // namespace morvik::platform
