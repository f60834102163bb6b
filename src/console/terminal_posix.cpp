// SPDX-License-Identifier: Apache-2.0
// The terminal on POSIX systems: termios for echo, an eventfd polled beside the input to wake a
// blocked reader.

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "terminal.hpp"

namespace morvik::console {

bool IsTerminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

void DiscardTypedInput(int fd) {
    if (IsTerminal(fd)) ::tcflush(fd, TCIFLUSH);
}

struct EchoOff::SavedMode {
    termios mode{};
};

EchoOff::EchoOff(int fd) : fd_(fd) {
    termios t{};
    if (!IsTerminal(fd) || ::tcgetattr(fd, &t) != 0) return;
    saved_ = std::make_unique<SavedMode>(SavedMode{t});
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the line feed still shows, so the next line starts fresh
    ::tcsetattr(fd, TCSANOW, &t);
}

EchoOff::~EchoOff() {
    Restore();
}

void EchoOff::Restore() {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &saved_->mode);
    saved_.reset();
}

struct Wakeup::State {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    // Takes back every signal so far; the descriptor is not readable until the next one.
    void Drain() const {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
    }
};

Wakeup::Wakeup() : state_(std::make_unique<State>()) {}

Wakeup::~Wakeup() {
    if (state_->fd >= 0) ::close(state_->fd);
}

void Wakeup::Signal() {
    const std::uint64_t one = 1;
    (void)!::write(state_->fd, &one, sizeof one);
}

LineReader::Outcome LineReader::Read(std::string& line, const std::function<bool()>& keepWaiting) {
    for (;;) {
        if (auto buffered = takeBuffered(line)) return *buffered;
        if (!keepWaiting()) return Outcome::stopped;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake != nullptr ? wake->Means().fd : -1, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno != EINTR) {
            ended = true;
            continue;
        }
        if (ready <= 0) continue;
        if ((p[1].revents & POLLIN) != 0) {
            // Taken back before keepWaiting is asked again: a signal after this is not lost.
            wake->Means().Drain();
            continue;
        }
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace morvik::console
