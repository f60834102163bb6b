// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files of the agent's own. Paths are UTF-8 text everywhere in the agent; these functions take
// them to the system's form (bytes on Linux, UTF-16 on Windows). Errors carry the system's text
// only: callers add what they were doing and to which file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvik/error.hpp"

namespace morvik::platform {

// UTF-8 text to a path and back (std::filesystem would take narrow text in the system's code page
// on Windows).
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// How a file is opened. Nothing is inherited by child processes.
enum class FileAccess {
    Read,           // an existing file
    ReadNoLink,     // an existing file, not through a symbolic link, without waiting on a pipe
    ReadWrite,      // an existing file
    Rewrite,        // an existing file, emptied first
    CreateOrEmpty,  // created, or emptied when it exists
    CreateNew,      // created; fails when the name exists
    Append,         // created when missing; every write goes whole to the end
};

// Why a file could not be opened, for callers that act on it.
enum class OpenFailure { NotFound, Exists, Other };

struct OpenError {
    OpenFailure reason = OpenFailure::Other;
    Error error;  // the system's text
};

// What is known about an open file.
struct FileInfo {
    bool regular = false;
    std::uint64_t size = 0;
};

// An open file, closed once (at the latest when the object goes).
class File {
public:
    // `createMode` is the permission of a created file on Linux (narrowed by the umask); Windows
    // files take their folder's access rules.
    static std::expected<File, OpenError> Open(const std::string& path, FileAccess access, unsigned createMode = 0666);

    // Creates "<start><random><suffix>" exclusively (start is a folder and the name's beginning),
    // readable by the user only; another random part is drawn when the name is taken. Returns the
    // file and its path.
    static Result<std::pair<File, std::string>> CreateUnique(const std::string& start, std::string_view suffix);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] bool IsOpen() const;

    // Writes all of data, retrying short writes. Threads may write at the same time; in Append
    // mode each call's data stays together.
    VoidResult Write(std::string_view data) const;
    // Everything from the current position to the end.
    Result<std::string> ReadToEnd() const;
    // Reads exactly size bytes; a shorter file is an error.
    Result<std::string> ReadExactly(std::size_t size) const;
    Result<FileInfo> Info() const;
    // Sends the content to the disk.
    VoidResult Flush() const;
    // Closes now, reporting the result (a failed close may mean lost data).
    VoidResult Close();

private:
#ifdef _WIN32
    File(void* handle, bool append) : handle_(handle), append_(append) {}
    void* handle_ = nullptr;
    bool append_ = false;
#else
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
#endif
};

// Gives `from` the name `to`, replacing a file there in one step; on return the change is on the
// disk as far as the system can tell.
VoidResult RenameOver(const std::string& from, const std::string& to);

// Deletes a file. A missing one is an error of kind NotFound.
std::expected<void, OpenError> RemoveFile(const std::string& path);

// Lets the user run a downloaded program (Linux: permission 0700; Windows needs nothing).
VoidResult MakeExecutable(const std::string& path);

// A directory entry, its symbolic link not followed: whether it is a regular file, and when it was
// last written (seconds of the system's clock; only the order between entries means anything).
struct EntryInfo {
    bool regular = false;
    std::int64_t modifiedSeconds = 0;
};
std::optional<EntryInfo> LinkEntryInfo(const std::filesystem::path& path);

// Writes a whole line to standard error.
void WriteToStandardError(std::string_view text);

// The id of this process.
unsigned long CurrentProcessId();

// Whether a process with this id runs now (also one of another user). An id no process can have is
// not running.
bool ProcessIsRunning(unsigned long pid);

}  // namespace morvik::platform
