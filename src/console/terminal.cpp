#include "terminal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace morvik::console {

bool IsTerminal(int fd) {
    return fd >= 0 && ::isatty(fd) == 1;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(std::string_view text, std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
    if (at >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[at]);
    return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence (RFC 3629) that starts at `at` with a byte of 0x80 or
// above; 0 when none does.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(text, at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(text, at + 1, low, high) && continuation(text, at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(text, at + 1, low, high) && continuation(text, at + 2) && continuation(text, at + 3) ? 4
                                                                                                                 : 0;
    }
    return 0;
}

}  // namespace

std::string TerminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                out += kReplacement;
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        const std::size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        // U+0080..U+009F are the C1 controls (CSI among them).
        const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (c1) {
            out += kReplacement;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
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

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::Signal() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void Wakeup::Drain() {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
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
        pollfd p[2] = {{fd, POLLIN, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno != EINTR) {
            ended = true;
            continue;
        }
        if (ready <= 0) continue;
        if ((p[1].revents & POLLIN) != 0) {
            // Taken back before keepWaiting is asked again: a signal after this is not lost.
            wake->Drain();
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
