// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the shell's message handling asks of a window front end. The WebKitGTK window implements
// it; tests use a recording fake. Every operation may be called from any thread: the front end
// hands window work to its UI thread.

#include <string>

namespace morvik::shell {

struct Rgba {
    unsigned char r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowPoint {
    int x = 0, y = 0;
};

class PageFrontend {
public:
    virtual ~PageFrontend() = default;

    // Queues the event script for an event record (JSON) on the UI thread.
    virtual void NotifyEvent(const std::string& eventJson) = 0;
    // Queues the callback script for a call answer record (JSON) on the UI thread.
    virtual void DeliverCallback(const std::string& answerJson) = 0;
    // Queues an arbitrary script.
    virtual void ExecJS(const std::string& script) = 0;

    virtual void Quit() = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;

    // Window commands of the page runtime.
    virtual void Reload() = 0;
    enum class Theme { System, Light, Dark };
    virtual void SetTheme(Theme theme) = 0;
    virtual void Center() = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void Fullscreen(bool on) = 0;
    virtual void SetSize(int width, int height) = 0;
    virtual void SetMaxSize(int width, int height) = 0;
    virtual void SetMinSize(int width, int height) = 0;
    virtual void SetAlwaysOnTop(bool on) = 0;
    virtual void SetPosition(int x, int y) = 0;
    virtual void Maximise() = 0;
    virtual void ToggleMaximise() = 0;
    virtual void UnMaximise() = 0;
    virtual void Minimise() = 0;
    virtual void UnMinimise() = 0;
    virtual void SetBackgroundColour(Rgba colour) = 0;

    // Window queries.
    virtual WindowPoint GetPosition() = 0;
    virtual WindowPoint GetSize() = 0;
    virtual bool IsNormal() = 0;
    virtual bool IsMaximised() = 0;
    virtual bool IsMinimised() = 0;
    virtual bool IsFullscreen() = 0;
    // JSON array of {"isCurrent","isPrimary","width","height"} records.
    virtual std::string ScreensJson() = 0;
};

}  // namespace morvik::shell
