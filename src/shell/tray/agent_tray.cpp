// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/tray/agent_tray.hpp"

#include <atomic>
#include <utility>

#include <glib.h>

#include "morvik/core/log.hpp"

namespace morvik::shell::tray {

// Embedded by the build from icon/morvik-tray.png (drawn by icon/make_icon.py).
extern const unsigned char kAgentIconPngData[];
extern const std::size_t kAgentIconPngSize;

std::string_view AgentIconPng() {
    return {reinterpret_cast<const char*>(kAgentIconPngData), kAgentIconPngSize};
}

// What the handlers share with the tray: the callbacks, the item whose left click they switch, and
// the pending restore of the left click.
struct AgentTray::State {
    AgentTrayCallbacks callbacks;
    std::chrono::milliseconds restoreDelay;
    StatusNotifierItem* item = nullptr;
    guint restoreTimer = 0;
    std::atomic<bool> closed = false;

    void ShowWindow() const {
        if (callbacks.showWindow) callbacks.showWindow();
    }

    void CancelRestore() {
        if (restoreTimer != 0) g_source_remove(std::exchange(restoreTimer, 0));
    }
};

AgentTray::AgentTray(AgentTrayCallbacks callbacks, std::chrono::milliseconds leftClickRestoreDelay)
    : state_(std::make_shared<State>()) {
    state_->callbacks = std::move(callbacks);
    state_->restoreDelay = leftClickRestoreDelay;
    const std::weak_ptr<State> weak = state_;

    TrayOptions options;
    options.title = std::string(kTooltip);
    options.tooltip = std::string(kTooltip);
    options.iconPng = std::string(AgentIconPng());
    options.menu.items.push_back(MenuItem{
        .label = std::string(kQuitLabel),
        .type = "Text",
        .click =
            [weak] {
                log::info("Quitting application");
                if (auto state = weak.lock(); state && state->callbacks.quit) state->callbacks.quit();
            },
    });
    options.onLeftClick = [weak] {
        if (auto state = weak.lock()) state->ShowWindow();
    };
    // While the menu is open a left click only dismisses it.
    options.onMenuOpen = [weak] {
        auto state = weak.lock();
        if (!state || state->closed) return;
        state->CancelRestore();
        state->item->OnLeftClick([] {});
    };
    // Half a second after the menu closes a left click shows the window again.
    options.onMenuClose = [weak] {
        auto state = weak.lock();
        if (!state || state->closed) return;
        state->CancelRestore();
        state->restoreTimer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(state->restoreDelay.count()),
            +[](gpointer data) -> gboolean {
                auto& self = *static_cast<std::shared_ptr<State>*>(data);
                self->restoreTimer = 0;
                if (!self->closed) {
                    self->item->OnLeftClick([again = std::weak_ptr<State>(self)] {
                        if (auto live = again.lock()) live->ShowWindow();
                    });
                }
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<State>(state),
            +[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    };
    item_ = std::make_unique<StatusNotifierItem>(std::move(options));
    state_->item = item_.get();
}

AgentTray::~AgentTray() {
    Close();
}

void AgentTray::Start() {
    item_->Start();
}

void AgentTray::Close() {
    state_->closed = true;
    item_->Close();
}

}  // namespace morvik::shell::tray
