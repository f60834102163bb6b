// SPDX-License-Identifier: Apache-2.0
#pragma once

// One agent per desktop: a second start finds the running agent and has it show its window.

#include <string>

#include "morvik/error.hpp"
#include "morvik/platform/x11_windows.hpp"

namespace morvik::app {

// The main window's title, by which a second start finds the running agent.
inline constexpr const char* kWindowTitle = "Morvik";

// The first top-level window whose title is exactly `title` and whose class is "zarvoWindow";
// else the error "No window with title '<title>' found".
Result<platform::WindowInfo> findWindowByTitle(const std::string& title);

// Brings the running agent's window forward. The agent is first asked through its door
// (`doorName`, see platform::InstanceDoor): that also reaches a window hidden to the tray, which
// no window search can show from outside. Without an answer, a visible window found by
// findWindowByTitle is activated. The error is findWindowByTitle's when neither works.
VoidResult activateByTitle(const std::string& title, const std::string& doorName);

}  // namespace morvik::app
