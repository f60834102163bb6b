// SPDX-License-Identifier: Apache-2.0
#pragma once

// The running agent's door for a second start on the same desktop: a Unix socket in a folder only
// the user can enter. A second start knocks ("show"); the agent shows its window and answers "ok".
// Unlike a search of the desktop's windows this also reaches a window hidden to the tray, and it
// only ever talks to a process of the same user (the peer's credentials are checked on both ends).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "morvik/error.hpp"

namespace morvik::platform {

// The folder that holds the door: $XDG_RUNTIME_DIR when it is an absolute path, else
// morvik-<uid> in `fallbackBase` (always /tmp for the agent, so that every start of it agrees). It
// must be a real folder (not a link) owned by the user with no access for anyone else. `create`
// makes the fallback folder (mode 0700) when it is missing; without it nothing is created.
Result<std::filesystem::path> InstanceDoorFolder(bool create, const std::filesystem::path& fallbackBase = "/tmp");

// The door's name for a desktop: "morvik-", the X server's host and "_" and its display number,
// characters other than letters, digits, '.' and '-' replaced by '_'. Every spelling of one server
// names one door: the screen is left out, and this machine's server has no host whether it is
// named as ":0", "unix:0" or "localhost:0" (all "morvik-_0"); "host.example:10.0" gives
// "morvik-host.example_10", no display "morvik-nodisplay". A name X would not take is kept as it
// is spelt.
std::string InstanceDoorName(std::string_view display);

// Knocks on the door of the agent running on this desktop and asks it to show its window. Creates
// no file. Fails when no agent of this user answers within `timeout`.
VoidResult AskInstanceToShow(const std::string& doorName,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

class InstanceDoor {
public:
    // Takes the door for this process: holds "<name>.lock" in the folder for the life of the
    // object (a second holder fails with "another agent holds the door"), replaces a stale socket
    // "<name>.sock" and listens on it. `onShow` runs on the door's own thread for every knock.
    static Result<std::unique_ptr<InstanceDoor>> Open(const std::string& doorName, std::function<void()> onShow);
    ~InstanceDoor();  // stops listening, removes the socket and releases the lock
    InstanceDoor(const InstanceDoor&) = delete;
    InstanceDoor& operator=(const InstanceDoor&) = delete;

    [[nodiscard]] const std::filesystem::path& SocketPath() const { return socketPath_; }

private:
    InstanceDoor() = default;
    void Serve(const std::stop_token& stop);

    std::filesystem::path socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::function<void()> onShow_;
    std::jthread thread_;
};

}  // namespace morvik::platform
