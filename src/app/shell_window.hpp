// SPDX-License-Identifier: Apache-2.0
#pragma once

// The shell context slot and the bridge's window on top of it.

#include <memory>
#include <mutex>

#include "morvik/bridge/window.hpp"
#include "morvik/shell/application.hpp"

namespace morvik::app {

// Holds the shell's context from its start-up callback until it shuts down. The bridge's tasks and
// the single-instance door read it from their own threads, the tray from the UI thread's loop;
// before the window exists and after the shell has shut down they find it empty and do nothing.
class ShellContextSlot {
public:
    void Set(const shell::RuntimeContext& ctx) {
        const std::scoped_lock guard(lock_);
        ctx_ = &ctx;
    }
    void Clear() {
        const std::scoped_lock guard(lock_);
        ctx_ = nullptr;
    }
    // Runs fn with the context while it is live; false when there is none.
    template <class Fn>
    bool With(Fn&& fn) {
        const std::scoped_lock guard(lock_);
        if (ctx_ == nullptr) return false;
        fn(*ctx_);
        return true;
    }
    // Shows the main window, restored and in front.
    void ShowWindow() {
        With([](const shell::RuntimeContext& ctx) {
            shell::WindowUnminimise(ctx);
            shell::WindowShow(ctx);
        });
    }

private:
    std::mutex lock_;
    const shell::RuntimeContext* ctx_ = nullptr;
};

// The bridge's view of the window: events go to the page through the shell's event hub.
class ShellWindow final : public gui::Window {
public:
    explicit ShellWindow(ShellContextSlot& slot) : slot_(slot) {}

    void EventsEmit(const std::string& event, const gui::MsgToFrontend& data) override {
        slot_.With([&](const shell::RuntimeContext& ctx) { shell::EventsEmit(ctx, event, data); });
    }
    bool WindowIsMinimised() override {
        bool minimised = false;
        slot_.With([&](const shell::RuntimeContext& ctx) { minimised = shell::WindowIsMinimised(ctx); });
        return minimised;
    }
    void WindowUnminimise() override {
        slot_.With([](const shell::RuntimeContext& ctx) { shell::WindowUnminimise(ctx); });
    }
    void WindowShow() override {
        slot_.With([](const shell::RuntimeContext& ctx) { shell::WindowShow(ctx); });
    }

private:
    ShellContextSlot& slot_;
};

}  // namespace morvik::app
