// SPDX-License-Identifier: Apache-2.0
#pragma once

// A page front end that records what the shell asks of it.

#include <mutex>
#include <string>
#include <vector>

#include "morvik/shell/frontend.hpp"

namespace morvik::shell::testing {

class FakeFrontend : public PageFrontend {
public:
    void NotifyEvent(const std::string& eventJson) override { Record("event " + eventJson); }
    void DeliverCallback(const std::string& answerJson) override { Record("callback " + answerJson); }
    void ExecJS(const std::string& script) override { Record("js " + script); }
    void Quit() override { Record("Quit"); }
    void Show() override { Record("Show"); }
    void Hide() override { Record("Hide"); }
    void Reload() override { Record("Reload"); }
    // The theme is written as its enum number, so an expected line depends on the numeric values
    // of the enumerators.
    void SetTheme(Theme t) override { Record("SetTheme " + std::to_string(static_cast<int>(t))); }
    void Center() override { Record("Center"); }
    void SetTitle(const std::string& title) override { Record("SetTitle " + title); }
    // Leaving full screen is recorded under a word of its own, while SetAlwaysOnTop below appends
    // 1 or 0.
    void Fullscreen(bool on) override { Record(on ? "Fullscreen" : "UnFullscreen"); }
    void SetSize(int w, int h) override { Record("SetSize " + Pair(w, h)); }
    void SetMaxSize(int w, int h) override { Record("SetMaxSize " + Pair(w, h)); }
    void SetMinSize(int w, int h) override { Record("SetMinSize " + Pair(w, h)); }
    void SetAlwaysOnTop(bool on) override { Record(on ? "AlwaysOnTop 1" : "AlwaysOnTop 0"); }
    void SetPosition(int x, int y) override { Record("SetPosition " + Pair(x, y)); }
    void Maximise() override { Record("Maximise"); }
    void ToggleMaximise() override { Record("ToggleMaximise"); }
    void UnMaximise() override { Record("UnMaximise"); }
    void Minimise() override { Record("Minimise"); }
    void UnMinimise() override { Record("UnMinimise"); }
    void SetBackgroundColour(Rgba c) override {
        Record("SetBackgroundColour " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
               "," + std::to_string(c.a));
    }
    WindowPoint GetPosition() override { return {10, 20}; }
    WindowPoint GetSize() override { return {517, 620}; }
    bool IsNormal() override { return true; }
    bool IsMaximised() override { return false; }
    bool IsMinimised() override { return minimised; }
    bool IsFullscreen() override { return false; }
    std::string ScreensJson() override { return R"([{"isCurrent":true,"isPrimary":true,"width":800,"height":600}])"; }

    std::vector<std::string> Calls() {
        const std::scoped_lock guard(lock_);
        return calls_;
    }

    // IsMinimised reads this without the mutex, so set it before another thread can ask.
    bool minimised = false;

private:
    // Joins with an x for positions as well as sizes: SetPosition(10, 20) is recorded as
    // "SetPosition 10x20".
    static std::string Pair(int a, int b) { return std::to_string(a) + "x" + std::to_string(b); }
    void Record(std::string call) {
        const std::scoped_lock guard(lock_);
        calls_.push_back(std::move(call));
    }

    std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace morvik::shell::testing
