// SPDX-License-Identifier: Apache-2.0
#pragma once

// The interface between the shell and its window module (webkit/, a shared object loaded at run
// time so that the program starts on a machine without WebKitGTK). Both sides are built from the
// same tree by the same compiler; the module's version number guards against a stale module.

#include <memory>
#include <optional>
#include <string>

#include "morvik/error.hpp"
#include "morvik/shell/asset_server.hpp"
#include "morvik/shell/frontend.hpp"
#include "morvik/shell/logger.hpp"

namespace morvik::shell {

inline constexpr int kWindowModuleVersion = 1;
inline constexpr const char* kWindowModuleVersionSymbol = "morvik_shell_window_module_version";
inline constexpr const char* kWindowModuleCreateSymbol = "morvik_shell_create_window";
// The window class of the main window (WM_CLASS), by which other programs find it.
inline constexpr const char* kWindowClass = "zarvoWindow";

struct WindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    bool disableResize = false;
    bool fullscreen = false;
    bool frameless = false;
    bool startHidden = false;
    bool hideWindowOnClose = false;
    bool alwaysOnTop = false;
    Rgba background{255, 255, 255, 255};
    std::string scheme;      // custom URI scheme of the start address, e.g. "zarvo"
    std::string host;        // its host, e.g. "zarvo.localhost"
    std::string iconPng;     // window icon (PNG bytes); empty for none
    std::string userAgentProduct;  // appended to the web view's user agent
    bool debug = false;      // developer tools and the default context menu
};

// What the window asks of the shell. Called on the UI thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The answer to a request of the start address's origin; nullopt when it is not ours.
    virtual std::optional<AssetResponse> ServeAsset(const AssetRequest& request) = 0;
    // A page message from the start address's origin.
    virtual void PageMessage(const std::string& message) = 0;
    // A page load finished (first = the first one since the window was made).
    virtual void PageLoaded(bool first) = 0;
    // The window and web view exist (before the first page load).
    virtual void WindowCreated() = 0;
    // A navigation away from the start address's origin was cancelled; open it elsewhere.
    virtual void OpenExternal(const std::string& url) = 0;
    // Writes an error line to the shell log.
    virtual void LogError(const std::string& text) = 0;
};

class WindowFrontend : public PageFrontend {
public:
    // On the main thread: makes the window and web view, starts loading the start address and runs
    // the event loop until Quit(). Fails when GTK cannot start or the web view cannot be made.
    virtual VoidResult Run() = 0;
    // Starts moving the window with the mouse (the page's "drag").
    virtual void StartDrag() = 0;
};

}  // namespace morvik::shell

// Exported by the module.
extern "C" {
using MorvikWindowModuleVersionFn = int (*)();
using MorvikCreateWindowFn = morvik::shell::WindowFrontend* (*)(const morvik::shell::WindowSettings* settings,
                                                                 morvik::shell::WindowHost* host);
}
