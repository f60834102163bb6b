// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "morvik/platform/fd_io.hpp"

namespace morvik::platform {
namespace {

OpenError openError(int err) {
    const OpenFailure reason = err == ENOENT   ? OpenFailure::NotFound
                               : err == EEXIST ? OpenFailure::Exists
                                               : OpenFailure::Other;
    return OpenError{reason, Error(ErrnoText(err))};
}

int openFlags(FileAccess access) {
    switch (access) {
        case FileAccess::Read:
            return O_RDONLY;
        case FileAccess::ReadNoLink:
            // A symbolic link as the last part of the path makes the open fail, and O_NONBLOCK
            // keeps it from waiting on a FIFO that has no writer.
            return O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
        case FileAccess::ReadWrite:
            return O_RDWR;
        case FileAccess::Rewrite:
            // Without O_CREAT a missing file is an error, reported as NotFound; CreateOrEmpty
            // would make it.
            return O_WRONLY | O_TRUNC;
        case FileAccess::CreateOrEmpty:
            return O_WRONLY | O_CREAT | O_TRUNC;
        case FileAccess::CreateNew:
            // O_EXCL makes the open fail with EEXIST when the name is taken, which openError turns
            // into Exists.
            return O_WRONLY | O_CREAT | O_EXCL;
        case FileAccess::Append:
            // O_APPEND moves to the current end at every write, so text added by another process
            // meanwhile is not overwritten.
            return O_WRONLY | O_APPEND | O_CREAT;
    }
    return O_RDONLY;
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(utf8);
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return path.string();
}

std::expected<File, OpenError> File::Open(const std::string& path, FileAccess access, unsigned createMode) {
    // createMode matters only when the call creates the file, and the process's umask still takes
    // bits away from it.
    const int fd = ::open(path.c_str(), openFlags(access) | O_CLOEXEC, static_cast<mode_t>(createMode));
    if (fd < 0) return std::unexpected(openError(errno));
    return File(fd);
}

Result<std::pair<File, std::string>> File::CreateUnique(const std::string& start, std::string_view suffix) {
    // mkostemps replaces the six X in place, so pattern afterwards holds the real path. It needs
    // the suffix length to find them: "/tmp/a" and ".txt" give "/tmp/aXXXXXX.txt", with 4
    // characters after the X.
    std::string pattern = start + "XXXXXX" + std::string(suffix);
    // Exclusive, mode 0600; another random part is drawn on a collision.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(ErrnoText(errno));
    return std::pair{File(fd), std::move(pattern)};
}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    (void)Close();
}

bool File::IsOpen() const {
    return fd_ >= 0;
}

VoidResult File::Write(std::string_view data) const {
    return WriteAll(fd_, data);
}

Result<std::string> File::ReadToEnd() const {
    std::string content;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrnoText(errno));
        if (n == 0) return content;
        content.append(block, static_cast<std::size_t>(n));
    }
}

// Unlike ReadToEnd, treats an early end of file as an error, so a caller never gets fewer bytes
// than it asked for.
Result<std::string> File::ReadExactly(std::size_t size) const {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd_, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ErrnoText(errno));
        if (n == 0) return fail("unexpected end of file");
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

Result<FileInfo> File::Info() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(ErrnoText(errno));
    return FileInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

VoidResult File::Flush() const {
    if (::fsync(fd_) != 0) return fail(ErrnoText(errno));
    return {};
}

VoidResult File::Close() {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before the outcome is known, so a failed close is not tried again: the number
    // may by then belong to another open file. Closing twice is a success that does nothing.
    if (::close(std::exchange(fd_, -1)) != 0) return fail(ErrnoText(errno));
    return {};
}

// Replaces an existing target in one step, so others see the old file or the new one. Both paths
// must be on the same file system, or rename fails.
VoidResult RenameOver(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(ErrnoText(errno));
    // Make the new name durable too; the content is already safe, so a failure here only costs
    // the rename after a power loss.
    auto folder = std::filesystem::path(to).parent_path();
    // A bare name such as "a.txt" has no parent path; its folder is the current one.
    const std::string dir = folder.empty() ? std::string(".") : folder.string();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

std::expected<void, OpenError> RemoveFile(const std::string& path) {
    // unlink removes a symbolic link itself and leaves its target alone.
    if (::unlink(path.c_str()) != 0) return std::unexpected(openError(errno));
    return {};
}

VoidResult MakeExecutable(const std::string& path) {
    // Sets the whole mode rather than adding a bit: the owner may read, write and run the file,
    // and group and others lose their access.
    if (::chmod(path.c_str(), 0700) != 0) return fail(ErrnoText(errno));
    return {};
}

std::optional<EntryInfo> LinkEntryInfo(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a regular file is reported as not
    // regular, with the link's own time.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return EntryInfo{S_ISREG(st.st_mode), static_cast<std::int64_t>(st.st_mtime)};
}

void WriteToStandardError(std::string_view text) {
    (void)WriteAll(STDERR_FILENO, text);
}

unsigned long CurrentProcessId() {
    return static_cast<unsigned long>(::getpid());
}

bool ProcessIsRunning(unsigned long pid) {
    // kill() takes 0 and negative ids for process groups: such an id is never a process of its own.
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace morvik::platform
