// SPDX-License-Identifier: Apache-2.0
#pragma once

// The application's options record, its defaults and normalisation.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvik/shell/asset_tree.hpp"
#include "morvik/shell/binding.hpp"
#include "morvik/shell/frontend.hpp"
#include "morvik/shell/logger.hpp"

namespace morvik::shell {

class RuntimeContext;

// One object whose methods the page may call.
struct BoundObject {
    std::string typeName;  // "package.Type", e.g. "gui.Frontend"
    void* object = nullptr;
    std::vector<MethodEntry> methods;

    template <class Obj>
    static BoundObject Of(std::string typeName, Obj* obj, std::vector<MethodEntry> methods) {
        return BoundObject{std::move(typeName), static_cast<void*>(obj), std::move(methods)};
    }
};

struct LinuxOptions {
    std::string iconPng;  // the window and tray picture, PNG bytes
};

struct AppOptions {
    std::string Title;
    int Width = 0;
    int Height = 0;
    int MinWidth = 0;
    int MinHeight = 0;
    int MaxWidth = 0;
    int MaxHeight = 0;
    bool DisableResize = false;
    bool Fullscreen = false;
    bool Frameless = false;
    bool StartHidden = false;
    bool HideWindowOnClose = false;
    bool AlwaysOnTop = false;
    std::optional<Rgba> BackgroundColour;
    std::span<const EmbeddedFile> Assets;
    std::string AssetsName = "frontend/dist";  // named in the error when no index.html is found
    int LogLevel = 0;
    int LogLevelProduction = 0;
    std::function<void(const RuntimeContext&)> OnStartup;
    std::function<void(const RuntimeContext&)> OnDomReady;
    std::function<void(const RuntimeContext&)> OnShutdown;
    std::function<bool(const RuntimeContext&)> OnBeforeClose;
    std::vector<BoundObject> Bind;
    std::string CSSDragProperty;
    std::string CSSDragValue;
    std::shared_ptr<shell::Logger> LogOutput;  // where the shell logger writes; default: standard error
    LinuxOptions Linux;
};

// Fills every zero field from the defaults (Width 1024, Height 768, LogLevel 3 (info),
// LogLevelProduction 5 (error), CSSDragProperty "--zarvo-draggable", CSSDragValue "drag"), makes a
// missing background opaque white, normalises the size limits (a positive maximum below the
// minimum lowers the minimum; the size is raised to the minimum and lowered to a positive
// maximum) and HTML-escapes the drag property and value.
AppOptions MergeDefaults(AppOptions options);

}  // namespace morvik::shell
