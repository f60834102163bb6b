// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/instance_door.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "morvik/platform/fd_io.hpp"

namespace morvik::platform {

namespace {

using namespace std::chrono_literals;

// Lets a second start of the agent reach the running one over a Unix stream socket.
// InstanceDoor::Open takes a lock, binds the socket and starts a thread in Serve;
// AskInstanceToShow, in the other process, connects, sends the first of these two texts and waits
// for the second. Both ends build the socket's path from InstanceDoorFolder and the door name, so
// they meet only when both agree on these. Each end checks the other's user id before it sends or
// reads anything. The destructor wakes the thread through a pipe and joins it before it closes the
// descriptors that thread polls.
constexpr std::string_view kKnock = "show\n";
constexpr std::string_view kAnswer = "ok\n";

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the -1 left behind makes the
    // destructor do nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

VoidResult CheckPrivateFolder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat, not stat: a symbolic link is then seen as a link and fails the folder test below,
    // wherever it points.
    if (::lstat(folder.c_str(), &st) != 0) return fail(folder.string() + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
    if (st.st_uid != ::getuid()) return fail(folder.string() + " belongs to another user");
    // Any permission bit for group or others is too much: 0700 & 077 is 0, while 0750 & 077 leaves
    // 050 and is refused.
    if ((st.st_mode & 077) != 0) return fail(folder.string() + " is open to other users");
    return {};
}

Result<sockaddr_un> SocketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The >= keeps room for the terminating NUL copied below: with Linux's 108-byte sun_path the
    // longest path is 107 bytes.
    if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The peer of a connected Unix socket runs as this user.
bool PeerIsSameUser(int fd) {
    ucred cred{};
    socklen_t size = sizeof(cred);
    // SO_PEERCRED gives the ids the kernel recorded for the other end, not something the peer
    // sent. A failed query counts as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

// Reads until `expected` is complete, a mismatch, end of stream or the deadline.
bool ReadExactly(int fd, std::string_view expected, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (got.size() < expected.size()) {
        // Worked out anew in each round, so the timeout limits the whole exchange and a peer
        // sending single bytes cannot stretch it. The cast drops fractions: less than a
        // millisecond left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[16];
        // Asks for no more than is missing, so got never grows past expected: after "sh" of the
        // five-byte knock at most 3 bytes are read.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), expected.size() - got.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got.append(buffer, static_cast<std::size_t>(n));
        // A wrong byte ends the wait at once instead of at the deadline.
        if (!expected.starts_with(got)) return false;
    }
    return true;
}

// Writes all of data to a socket; a peer that went away is an error, never a SIGPIPE.
bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<std::filesystem::path> InstanceDoorFolder(bool create, const std::filesystem::path& fallbackBase) {
    // An unset, empty or relative value falls through to the fallback. An absolute one is final:
    // if its folder fails the check, that is the error, and the fallback is not tried.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        std::filesystem::path folder(runtime);
        if (auto ok = CheckPrivateFolder(folder); !ok) return std::unexpected(ok.error());
        return folder;
    }
    const std::filesystem::path folder = fallbackBase / ("morvik-" + std::to_string(::getuid()));
    // A folder that exists already is no failure here; the check below decides whether it may be
    // used.
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make " + folder.string() + ": " + ErrnoText(errno));
    }
    if (auto ok = CheckPrivateFolder(folder); !ok) return std::unexpected(ok.error());
    return folder;
}

namespace {

// Letters, digits, '.' and '-' as they are; anything else as '_'.
void AppendPlain(std::string& name, std::string_view text) {
    for (char c : text) {
        // Spelt out as ranges so that the result does not depend on the locale. It works byte by
        // byte: a two-byte UTF-8 letter becomes two underscores.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        name += plain ? c : '_';
    }
}

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Which X server a display name reaches: "[protocol/]host:number[.screen]". The host is empty
// for this machine's server however it is reached (":0", "unix:0", "localhost:0" all reach
// display 0 here); the screen does not pick another server and is dropped.
struct XServer {
    std::string host;
    unsigned long number = 0;
};

std::optional<XServer> ParseDisplay(std::string_view display) {
    // A slash counts as the end of a protocol only when it stands before the first colon.
    if (const auto slash = display.find('/'); slash != std::string_view::npos && slash < display.find(':')) {
        display.remove_prefix(slash + 1);  // "tcp/host:0", "unix/:0"
    }
    const auto colon = display.rfind(':');  // the host may hold colons itself ("::1:0")
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view number = display.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string_view::npos) {
        // A screen must be digits too: ":0.1" is taken, ":0." and ":0.x" are not.
        if (!AllDigits(number.substr(dot + 1))) return std::nullopt;
        number = number.substr(0, dot);
    }
    XServer server;
    if (!AllDigits(number)) return std::nullopt;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), server.number);
    // A number too large for unsigned long ends here as well, and the display is then named by its
    // raw spelling.
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    server.host = std::string(display.substr(0, colon));
    // Lower case first, so that "LOCALHOST" is found in the list below and one host gives one
    // name. The unsigned char matters: tolower is undefined for negative values.
    std::transform(server.host.begin(), server.host.end(), server.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 6> kThisMachine = {"", "unix", "localhost", "127.0.0.1", "::1", "[::1]"};
    // For example "tcp/LOCALHOST:0.1" loses "tcp/", then the screen, and its host is cleared here,
    // which gives "morvik-_0".
    if (std::find(kThisMachine.begin(), kThisMachine.end(), server.host) != kThisMachine.end()) server.host.clear();
    return server;
}

}  // namespace

std::string InstanceDoorName(std::string_view display) {
    if (display.empty()) return "morvik-nodisplay";
    std::string name = "morvik-";
    if (const auto server = ParseDisplay(display)) {
        AppendPlain(name, server->host);
        // Printed from the parsed value, so ":00" and ":0" give the same name.
        name += '_' + std::to_string(server->number);
    } else {
        AppendPlain(name, display);  // not a display name X would take: kept as it is spelt
    }
    return name;
}

VoidResult AskInstanceToShow(const std::string& doorName, std::chrono::milliseconds timeout) {
    auto folder = InstanceDoorFolder(false);
    if (!folder) return std::unexpected(folder.error());
    auto address = SocketAddress(*folder / (doorName + ".sock"));
    if (!address) return std::unexpected(address.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("socket: " + ErrnoText(errno));
    // Fails both when there is no socket file and when one is left over that nobody listens on any
    // more.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        return fail("no agent answers at " + std::string(address->sun_path) + ": " + ErrnoText(errno));
    }
    if (!PeerIsSameUser(fd.get())) return fail("the agent's socket is held by another user");
    if (!SendAll(fd.get(), kKnock)) return fail("cannot ask the agent: " + ErrnoText(errno));
    // Serve runs its onShow callback before it answers, so the timeout has to cover that callback
    // too.
    if (!ReadExactly(fd.get(), kAnswer, timeout)) return fail("the agent did not answer");
    return {};
}

Result<std::unique_ptr<InstanceDoor>> InstanceDoor::Open(const std::string& doorName, std::function<void()> onShow) {
    auto folder = InstanceDoorFolder(true);
    if (!folder) return std::unexpected(folder.error());
    std::unique_ptr<InstanceDoor> door(new InstanceDoor());
    door->onShow_ = std::move(onShow);

    const std::filesystem::path lockPath = *folder / (doorName + ".lock");
    door->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (door->lockFd_ < 0) return fail("cannot open " + lockPath.string() + ": " + ErrnoText(errno));
    // LOCK_NB makes a second agent fail at once instead of waiting. The lock belongs to the open
    // descriptor, not to the file's existence, so a lock file left by an ended process does not
    // block a new start.
    if (::flock(door->lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("another agent holds the door " + lockPath.string());
        return fail("cannot lock " + lockPath.string() + ": " + ErrnoText(errno));
    }

    // Holding the lock, any socket file left here is a dead agent's.
    door->socketPath_ = *folder / (doorName + ".sock");
    auto address = SocketAddress(door->socketPath_);
    if (!address) return std::unexpected(address.error());
    ::unlink(door->socketPath_.c_str());
    // Non-blocking, so that accept4 in Serve returns when a client has gone between poll and
    // accept, rather than hanging the thread.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return fail("socket: " + ErrnoText(errno));
    // The socket file gets its mode from the umask at bind. The umask is shared by the whole
    // process, so it is put back right after.
    const mode_t old = ::umask(077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    // Saved at once, before a later call can change errno.
    const int bindErr = errno;
    ::umask(old);
    if (bound != 0) return fail("cannot listen at " + door->socketPath_.string() + ": " + ErrnoText(bindErr));
    if (::listen(listener.get(), 4) != 0) return fail("listen: " + ErrnoText(errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail("pipe: " + ErrnoText(errno));
    door->wakeRead_ = wake[0];
    door->wakeWrite_ = wake[1];
    // Given to the door only after the last step that can fail; until then the Fd closes it on an
    // early return.
    door->listenFd_ = listener.release();
    InstanceDoor* self = door.get();
    // Started last, because Serve uses the descriptors and onShow_ set above. The plain pointer
    // stays valid: the object lives on the heap and its destructor joins the thread.
    door->thread_ = std::jthread([self](const std::stop_token& stop) { self->Serve(stop); });
    return door;
}

InstanceDoor::~InstanceDoor() {
    if (thread_.joinable()) {
        // The stop request alone would not end a poll without a timeout; the byte written to the
        // pipe does.
        thread_.request_stop();
        (void)WriteAll(wakeWrite_, "x");
        thread_.join();
    }
    // Open sets listenFd_ only on success, so a start that failed to get the lock does not remove
    // the running agent's socket here.
    if (listenFd_ >= 0) {
        ::unlink(socketPath_.c_str());
        ::close(listenFd_);
    }
    // The lock goes after the socket file is removed; otherwise a new agent could bind its socket
    // in between and lose it to our unlink.
    for (int fd : {wakeRead_, wakeWrite_, lockFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

void InstanceDoor::Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a knock that arrives at the same
        // time.
        if ((fds[1].revents & POLLIN) != 0) return;
        Fd client(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) continue;
        // One short exchange at a time: a knock that never completes costs at most a second.
        if (!PeerIsSameUser(client.get()) || !ReadExactly(client.get(), kKnock, std::chrono::milliseconds(1000))) continue;
        // Runs on this thread: a slow callback delays the answer, later knocks and the
        // destructor's join. It must not destroy the door, as the destructor would then join its
        // own thread.
        if (onShow_) onShow_();
        (void)SendAll(client.get(), kAnswer);
    }
}

}  // namespace morvik::platform
