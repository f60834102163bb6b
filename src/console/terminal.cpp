#include "terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace morvik::console {

bool IsTerminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

EchoOff::EchoOff(int fd) : fd_(fd) {
    termios t{};
    if (!IsTerminal(fd) || ::tcgetattr(fd, &t) != 0) return;
    saved_ = t;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // the line feed still shows, so the next line starts fresh
    ::tcsetattr(fd, TCSANOW, &t);
}

EchoOff::~EchoOff() {
    Restore();
}

void EchoOff::Restore() {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &*saved_);
    saved_.reset();
}

LineReader::Outcome LineReader::Read(std::string& line, const std::function<bool()>& keepWaiting) {
    for (;;) {
        if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
            line.assign(buffer, 0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffer.erase(0, nl + 1);
            return Outcome::line;
        }
        if (ended || fd < 0) {
            if (!buffer.empty()) {  // a last line without its line feed
                line.swap(buffer);
                buffer.clear();
                return Outcome::line;
            }
            return Outcome::ended;
        }
        if (!keepWaiting()) return Outcome::stopped;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            ended = true;
            continue;
        }
        if (ready <= 0) continue;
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
