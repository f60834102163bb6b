// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "morvik/bridge/msg_to_frontend.hpp"

namespace morvik::gui {

// What the bridge needs of the front end that shows it: the desktop shell's window and page, or
// the console. Called from the bridge's own tasks, never from the UI thread; an implementation
// queues the work for its UI thread when it has one.
class Window {
public:
    virtual ~Window() = default;

    // Delivers one event ("status_msg" or "listen_server") with its record to the page.
    virtual void EventsEmit(const std::string& event, const MsgToFrontend& data) = 0;

    virtual bool WindowIsMinimised() = 0;
    virtual void WindowUnminimise() = 0;
    virtual void WindowShow() = 0;
};

inline constexpr const char* kStatusMsgEvent = "status_msg";
inline constexpr const char* kListenServerEvent = "listen_server";

}  // namespace morvik::gui
