// SPDX-License-Identifier: Apache-2.0
#pragma once

// The agent's own tray icon: tooltip "Morvik", the agent's picture, a left click shows the window,
// the menu has one entry "Выход" that logs "Quitting application" and quits. While the menu is open
// a left click does nothing, and it shows the window again only once the menu has been closed for
// half a second, so the click that dismisses the menu does not also bring the window up.
//
// Runs on the GTK main loop like StatusNotifierItem; the callbacks run there.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "morvik/shell/tray/status_notifier_item.hpp"

namespace morvik::shell::tray {

struct AgentTrayCallbacks {
    std::function<void()> showWindow;  // the window is shown, restored and brought forward
    std::function<void()> quit;        // the application quits
};

// The agent's tray picture: a 240 x 240 RGBA PNG (also the window's icon).
std::string_view AgentIconPng();

// The label of the one menu entry.
inline constexpr std::string_view kQuitLabel = "Выход";
inline constexpr std::string_view kTooltip = "Morvik";

class AgentTray {
public:
    explicit AgentTray(AgentTrayCallbacks callbacks,
                       std::chrono::milliseconds leftClickRestoreDelay = std::chrono::milliseconds(500));
    ~AgentTray();
    AgentTray(const AgentTray&) = delete;
    AgentTray& operator=(const AgentTray&) = delete;

    void Start();
    void Close();  // any thread; repeatable

    [[nodiscard]] const StatusNotifierItem& Item() const { return *item_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace morvik::shell::tray
