// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvik/platform/fd_io.hpp"

// Passed to the spawn calls below, so a child inherits this process's environment unchanged.
extern char** environ;

namespace morvik::platform {

namespace {

// Owns one file descriptor; closing is idempotent.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The descriptor held so far is closed before the new one is taken over; the self check keeps
    // an assignment to itself from closing it.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { close(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Resetting to -1 matters because the kernel reuses descriptor numbers: a second close of the
    // old number could hit a file opened elsewhere in the meantime.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Any negative value means that nothing is owned.
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// O_CLOEXEC is set in the same call that creates the pipe, so a program started by another thread
// at that moment cannot inherit an end. A stray copy of a write end would keep the reader from
// seeing end of file.
Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create pipe: " + ErrnoText(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> openDevNull(int flags) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return fail("cannot open /dev/null: " + ErrnoText(errno));
    return Fd(fd);
}

// RAII wrappers for the posix_spawn attribute objects.
struct FileActions {
    posix_spawn_file_actions_t actions{};
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr{};
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 128 + 9 = 137,
// which a program exiting with 137 by itself gives as well.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Writes to a pipe whose reader may be gone without killing the process by SIGPIPE: the signal is
// blocked for this thread during the write and a SIGPIPE raised by it is taken back afterwards.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was pending before the write belongs to someone else and must not be consumed
    // below.
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    ssize_t written = ::write(fd, data, size);
    const int writeErr = errno;
    if (written < 0 && writeErr == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        // The zero timeout makes this return at once, whether or not a signal is there to take;
        // only an interruption repeats it.
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    // The mask is restored only after the signal was taken, since unblocking it earlier would
    // deliver it.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    // Callers tell EAGAIN from a broken pipe by errno, which the signal calls above may have
    // changed.
    errno = writeErr;
    return written;
}

// The children of this process that are alive as objects, for EndOwnProcesses.
struct LiveChildren {
    std::mutex mu;
    std::set<ChildProcess*> all;

    static LiveChildren& Get() {
        static LiveChildren* live = new LiveChildren;  // never destroyed: used up to the very end
        return *live;
    }
    void add(ChildProcess* child) {
        std::lock_guard lock(mu);
        all.insert(child);
    }
    void remove(ChildProcess* child) {
        std::lock_guard lock(mu);
        all.erase(child);
    }
    // Holding mu for the whole loop keeps the objects alive, as a destructor has to pass remove()
    // first. The lock order is mu, then the child's own mutex_; code that holds mutex_ must not
    // call into LiveChildren.
    void terminateAll() {
        std::lock_guard lock(mu);
        for (ChildProcess* child : all) child->Terminate();
    }
};

class PosixChildProcess final : public ChildProcess {
public:
    PosixChildProcess(pid_t pid, Fd stdinPipe, Fd stdoutPipe, std::string stdinData)
        : pid_(pid), stdin_(std::move(stdinPipe)), stdout_(std::move(stdoutPipe)), stdinData_(std::move(stdinData)) {
        LiveChildren::Get().add(this);
    }

    // A child that nobody waited for is ended and reaped, so it neither keeps running unseen nor
    // stays behind as a zombie.
    ~PosixChildProcess() override {
        // Taken off the list before anything else, so terminateAll() cannot reach an object that
        // is being torn down.
        LiveChildren::Get().remove(this);
        stdin_.close();
        stdout_.close();
        // The kill comes before reap(), which would otherwise block for as long as the child cares
        // to run.
        if (!waited_) {
            Terminate();
            reap();
        }
    }

    Result<ProcessOutcome> Wait() override {
        if (waited_) return fail("process already waited for");
        // Set before the work starts, so that after a failure too neither a second Wait() nor the
        // destructor tries to reap again.
        waited_ = true;

        ProcessOutcome outcome;
        auto io = exchangeIo(outcome.stdoutData);
        // Reaped even when the exchange failed, so that no zombie is left; the I/O error is
        // reported afterwards.
        auto status = reap();
        if (!status) return std::unexpected(status.error());
        if (!io) return std::unexpected(io.error());
        outcome.exitCode = exitCodeOf(*status);
        return outcome;
    }

    void Terminate() override {
        std::lock_guard lock(mutex_);
        // Once reaped, the pid may belong to an unrelated process, so nothing is sent any more.
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    [[nodiscard]] pid_t Pid() const override { return pid_; }

private:
    // Feeds stdin and drains stdout together, so neither side can block the other on a full pipe.
    VoidResult exchangeIo(std::string& out) {
        size_t offset = 0;
        if (stdin_.valid()) {
            // With no data the pipe is closed at once and the child reads end of file. Otherwise
            // the pipe is made non-blocking, because POLLOUT promises only some room: a blocking
            // write of a large input could hang while the child is itself stuck on a full stdout.
            if (stdinData_.empty()) {
                stdin_.close();
            } else {
                ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
            }
        }
        char buffer[65536];
        // Ends when both pipes are closed, not when the child exits. Stdout reaches end of file
        // only after every holder of its write end is gone, so a grandchild that inherited it
        // keeps this loop waiting.
        while (stdin_.valid() || stdout_.valid()) {
            pollfd fds[2];
            nfds_t count = 0;
            // The array is rebuilt each round because either pipe may have closed: once stdin is
            // done, stdout moves from index 1 to index 0. An index of -1 means not polled.
            int stdinIndex = -1;
            int stdoutIndex = -1;
            if (stdin_.valid()) {
                stdinIndex = static_cast<int>(count);
                fds[count++] = pollfd{stdin_.get(), POLLOUT, 0};
            }
            if (stdout_.valid()) {
                stdoutIndex = static_cast<int>(count);
                fds[count++] = pollfd{stdout_.get(), POLLIN, 0};
            }
            if (::poll(fds, count, -1) < 0) {
                if (errno == EINTR) continue;
                return fail("waiting for process I/O failed: " + ErrnoText(errno));
            }
            // Any event leads to a write attempt, including POLLERR from a vanished reader; the
            // write then fails with EPIPE and the pipe is closed.
            if (stdinIndex >= 0 && fds[stdinIndex].revents != 0) {
                ssize_t n = writeNoSigpipe(stdin_.get(), stdinData_.data() + offset, stdinData_.size() - offset);
                if (n > 0) {
                    // If the pipe takes 65536 of 100000 bytes, offset becomes 65536 and the next
                    // rounds send the other 34464. The close that follows is what tells the child
                    // its input is complete.
                    offset += static_cast<size_t>(n);
                    if (offset == stdinData_.size()) stdin_.close();
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    stdin_.close();  // the child stopped reading its input; that is its business
                }
            }
            if (stdoutIndex >= 0 && fds[stdoutIndex].revents != 0) {
                // After a hang-up, read() still returns the bytes left in the pipe and only then
                // 0, so the tail of the output is not lost.
                ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
                if (n > 0) {
                    out.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    stdout_.close();
                }
            }
        }
        return {};
    }

    // Waits for the child's end without reaping it first, so that Terminate() (which holds the
    // same lock) can never signal a pid that was already reaped and perhaps reused.
    Result<int> reap() {
        siginfo_t info{};
        // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved. The long wait
        // happens without the lock, so Terminate() can get in and cut it short.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) return fail("waiting for process failed: " + ErrnoText(errno));
        }
        // The child has already ended, so the lock is held only for a waitpid() that returns at
        // once.
        std::lock_guard lock(mutex_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                // Set on failure too: the state of the pid is then unknown, and Terminate() must
                // leave it alone.
                reaped_ = true;
                return fail("waiting for process failed: " + ErrnoText(errno));
            }
        }
        reaped_ = true;
        return status;
    }

    const pid_t pid_;
    Fd stdin_;
    Fd stdout_;
    std::string stdinData_;
    // Not guarded by mutex_, so Wait() and destruction must not run at the same time.
    bool waited_ = false;
    // Guards reaped_ and makes checking it and sending the signal one step.
    std::mutex mutex_;
    bool reaped_ = false;
};

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // Folders usually carry execute bits as well, hence the test for a regular file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Only sends the kill; reaping is left to each object's Wait() or destructor.
void EndOwnProcesses() {
    LiveChildren::Get().terminateAll();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& spec) {
    if (spec.program.empty()) return fail("no program given");

    Fd childStdin;
    Fd parentStdin;
    // Data that is present but empty still gets a pipe, closed as soon as Wait() runs; absent data
    // gets /dev/null. The child reads end of file either way.
    if (spec.stdinData) {
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        childStdin = std::move(pipe->read);
        parentStdin = std::move(pipe->write);
    } else {
        auto null = openDevNull(O_RDONLY);
        if (!null) return std::unexpected(null.error());
        childStdin = std::move(*null);
    }

    Fd childStdout;
    Fd parentStdout;
    if (spec.captureStdout) {
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        childStdout = std::move(pipe->write);
        parentStdout = std::move(pipe->read);
    } else {
        auto null = openDevNull(O_WRONLY);
        if (!null) return std::unexpected(null.error());
        childStdout = std::move(*null);
    }
    auto childStderr = openDevNull(O_WRONLY);
    if (!childStderr) return std::unexpected(childStderr.error());

    // dup2 onto 0..2 clears FD_CLOEXEC on the copies; every other descriptor is closed in the child,
    // including ones opened elsewhere in this process without FD_CLOEXEC.
    FileActions actions;
    // The actions run in the child in the order they are added. The copies onto 0 to 2 must come
    // before the closing of everything from 3 up, which removes the originals.
    posix_spawn_file_actions_adddup2(&actions.actions, childStdin.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, childStdout.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, childStderr->get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
    // The folder changes before the program is executed, so a relative program path with a slash
    // is resolved against workingDir.
    if (spec.workingDir) posix_spawn_file_actions_addchdir_np(&actions.actions, spec.workingDir->c_str());

    // The child starts with default signal handling and an empty mask, whatever this process set.
    SpawnAttr attr;
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t allSignals;
    sigfillset(&allSignals);
    posix_spawnattr_setsigmask(&attr.attr, &noSignals);
    // Ignored signals stay ignored across exec, so without this a child could inherit, say, an
    // ignored SIGPIPE.
    posix_spawnattr_setsigdefault(&attr.attr, &allSignals);
    // Without these flags the mask and the defaults set above would have no effect.
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // Two more than the arguments: the program name in front and the closing null. Three arguments
    // make five entries, all pointing into spec, which outlives the spawn call.
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const bool bareName = spec.program.find('/') == std::string::npos;
    pid_t pid = 0;
    // These calls return the error number instead of setting errno. Only a name without a slash is
    // searched for on PATH.
    int err = bareName ? ::posix_spawnp(&pid, spec.program.c_str(), &actions.actions, &attr.attr, argv.data(), environ)
                       : ::posix_spawn(&pid, spec.program.c_str(), &actions.actions, &attr.attr, argv.data(), environ);
    if (err != 0) return fail(fmt::format("cannot start {}: {}", spec.program, ErrnoText(err)));

    // The child's pipe ends are locals of this function and close when it returns. That has to
    // happen before Wait(), or this process's own copy of the write end would hold off end of file
    // on stdout.
    return std::make_unique<PosixChildProcess>(pid, std::move(parentStdin), std::move(parentStdout),
                                               spec.stdinData.value_or(std::string()));
}

Result<ProcessOutcome> RunProcess(const ProcessSpec& spec) {
    auto child = ChildProcess::Start(spec);
    if (!child) return std::unexpected(child.error());
    return (*child)->Wait();
}

std::optional<std::string> FindOnPath(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is taken as a path and returned unchanged, without a search.
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return std::nullopt;
    }
    std::string path;
    // The fallback list serves only an unset PATH; one that is set but empty has no absolute entry
    // and finds nothing.
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    std::string_view rest = path;
    while (true) {
        // For /usr/bin::bin the loop sees /usr/bin, an empty entry and bin, and looks only in the
        // first. Without a colon, substr takes the whole rest and the loop ends after it.
        const size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Only absolute entries: an empty or relative entry would find programs in whatever the
        // current folder happens to be.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace morvik::platform
