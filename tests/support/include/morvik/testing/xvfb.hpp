// SPDX-License-Identifier: Apache-2.0
#pragma once

// A private X server (Xvfb) for the duration of a test, with DISPLAY pointing at it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "morvik/testing/support.hpp"

extern char** environ;

namespace morvik::testing {

class Xvfb {
public:
    // screen: width x height x depth of screen 0.
    explicit Xvfb(const std::string& screen = "800x600x24") {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                              "-screen", "0",          screen.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only the read end is closed in the child. The write end must stay open under the same
        // number, because -displayfd names it.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            // A failed spawn leaves the pid unspecified, and the destructor signals any value
            // above 0.
            pid_ = 0;
            ::close(fds[0]);
            return;
        }
        // The server writes its display number once it accepts clients (bounded wait).
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // The 10000 ms limit applies to each byte. A server that exits early closes the last write
        // end, so read returns 0 and the loop ends without waiting it out.
        while (::poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        // The bytes "99\n" become DISPLAY=":99".
        if (!number.empty()) display_.emplace("DISPLAY", ":" + number);
    }
    ~Xvfb() {
        // DISPLAY gets its old state back before the server it points at is stopped.
        display_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    [[nodiscard]] bool running() const { return display_.has_value(); }

private:
    pid_t pid_ = 0;
    std::optional<ScopedEnv> display_;
};

}  // namespace morvik::testing
