// SPDX-License-Identifier: Apache-2.0
#include "single_instance.hpp"

#include "morvik/platform/instance_door.hpp"
#include "morvik/shell/window_module.hpp"

namespace morvik::app {

Result<platform::WindowInfo> findWindowByTitle(const std::string& title) {
    return platform::FindTopLevelWindow(
        [&title](const platform::WindowInfo& w) { return w.title == title && w.className == shell::kWindowClass; },
        "No window with title '" + title + "' found");
}

VoidResult activateByTitle(const std::string& title, const std::string& doorName) {
    if (platform::AskInstanceToShow(doorName)) return {};
    auto window = findWindowByTitle(title);
    if (!window) return std::unexpected(window.error());
    // Another agent runs; as with showing and raising a window, the outcome is not ours to judge.
    // A window hidden to the tray is left alone: mapping it from outside would go behind its
    // toolkit's back.
    if (window->visible) (void)platform::ActivateWindow(window->id);
    return {};
}

}  // namespace morvik::app
