// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/file_io.hpp"

#include <algorithm>
#include <climits>
#include <mutex>
#include <random>
#include <utility>

#include "wide.hpp"

namespace morvik::platform {
namespace {

// Other programs (and this one) may read, write, rename and delete a file while it is open, as
// they may on Linux: the log is read while it is written, a temporary file is deleted while the
// utility still holds it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Callers can tell a missing or an existing file from other failures by the reason; CreateUnique
// relies on Exists to decide whether to try another name.
OpenError openError(DWORD code) {
    OpenFailure reason = OpenFailure::Other;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) reason = OpenFailure::NotFound;
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) reason = OpenFailure::Exists;
    return OpenError{reason, Error(win::ErrorText(code))};
}

HANDLE handleOf(void* h) {
    return static_cast<HANDLE>(h);
}

bool valid(void* h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

struct Disposition {
    DWORD access;
    DWORD creation;
    DWORD flags;
};

Disposition dispositionOf(FileAccess access) {
    switch (access) {
        case FileAccess::Read:
            return {GENERIC_READ, OPEN_EXISTING, 0};
        case FileAccess::ReadNoLink:
            // The link itself is opened, and then found not to be a regular file.
            return {GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT};
        case FileAccess::ReadWrite:
            return {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0};
        case FileAccess::Rewrite:
            // Unlike CreateOrEmpty, this fails with NotFound when the file is missing.
            return {GENERIC_WRITE, TRUNCATE_EXISTING, 0};
        case FileAccess::CreateOrEmpty:
            return {GENERIC_WRITE, CREATE_ALWAYS, 0};
        case FileAccess::CreateNew:
            return {GENERIC_WRITE, CREATE_NEW, 0};
        case FileAccess::Append:
            // Append data only (no write at a position): the system puts every write whole at the
            // end of the file, also among processes.
            return {FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, 0};
    }
    return {GENERIC_READ, OPEN_EXISTING, 0};
}

// Makes one read, which may return less than asked, so callers loop. A pipe whose writer has
// closed counts as the end, not as an error.
Result<std::size_t> readSome(HANDLE h, char* into, std::size_t want) {
    DWORD got = 0;
    // Limited before the cast: a request of exactly 4 GiB would otherwise become 0, and the empty
    // read would look like the end of the file.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(want, 1U << 30U));
    if (!::ReadFile(h, into, ask, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
        return fail(win::ErrorText(code));
    }
    return got;
}

}  // namespace

// A path built from plain char text would be read in the system's code page on Windows; char8_t
// marks it as UTF-8.
std::filesystem::path PathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::expected<File, OpenError> File::Open(const std::string& path, FileAccess access, unsigned /*createMode*/) {
    const Disposition d = dispositionOf(access);
    // Child processes do not inherit the handle, so they cannot keep the file open after it is
    // closed here.
    SECURITY_ATTRIBUTES noInherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE h = ::CreateFileW(win::Widen(path).c_str(), d.access, kShareAll, &noInherit, d.creation,
                             FILE_ATTRIBUTE_NORMAL | d.flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(openError(::GetLastError()));
    return File(h, access == FileAccess::Append);
}

// Puts six random characters between start and suffix: "out." and ".tmp" may give
// "out.k3Xb9Q.tmp". CreateNew tests and creates in one step, so two callers cannot both get the
// same name. Only a name already taken is tried again; another error, such as a missing folder,
// ends the search at once.
Result<std::pair<File, std::string>> File::CreateUnique(const std::string& start, std::string_view suffix) {
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    // The range includes both ends, hence the minus one: 62 letters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(6, '\0');
        for (char& c : name) c = kLetters[pick(random)];
        std::string path = start + name + std::string(suffix);
        auto file = Open(path, FileAccess::CreateNew);
        if (file) return std::pair{std::move(*file), std::move(path)};
        if (file.error().reason != OpenFailure::Exists) return std::unexpected(file.error().error);
    }
    return fail("no free name after 100 attempts");
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), append_(std::exchange(other.append_, false)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test, a self-move would close the handle it is meant to keep.
    if (this != &other) {
        (void)Close();
        handle_ = std::exchange(other.handle_, nullptr);
        append_ = std::exchange(other.append_, false);
    }
    return *this;
}

File::~File() {
    (void)Close();
}

bool File::IsOpen() const {
    return valid(handle_);
}

VoidResult File::Write(std::string_view data) const {
    // Windows puts each append whole at the end, but Wine does not keep appends from threads of one
    // process apart (lines were lost); they take turns here, which costs little for short lines.
    static std::mutex appendTurn;
    // The mutex is shared by all File objects, but only append files lock it. It is held for the
    // whole loop, so the chunks of one long append are not mixed with another thread's.
    std::unique_lock turn(appendTurn, std::defer_lock);
    if (append_) turn.lock();
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30U));
        DWORD written = 0;
        if (!::WriteFile(handleOf(handle_), data.data(), chunk, &written, nullptr)) return fail(win::LastErrorText());
        if (written == 0) return fail("nothing was written");
        data.remove_prefix(written);
    }
    return {};
}

// Starts at the handle's current position, not at the beginning of the file.
Result<std::string> File::ReadToEnd() const {
    std::string content;
    char block[65536];
    for (;;) {
        auto n = readSome(handleOf(handle_), block, sizeof block);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return content;
        content.append(block, *n);
    }
}

Result<std::string> File::ReadExactly(std::size_t size) const {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = readSome(handleOf(handle_), bytes.data() + got, bytes.size() - got);
        if (!n) return std::unexpected(n.error());
        // The data ended before size bytes were read; a short result is never returned. A size of
        // zero skips the loop and gives an empty string.
        if (*n == 0) return fail("unexpected end of file");
        got += *n;
    }
    return bytes;
}

Result<FileInfo> File::Info() const {
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes and consoles are answered here as not regular with size 0, before the query meant for
    // disk files.
    if (::GetFileType(handleOf(handle_)) != FILE_TYPE_DISK) return FileInfo{false, 0};
    if (!::GetFileInformationByHandle(handleOf(handle_), &info)) return fail(win::LastErrorText());
    // A link opened with ReadNoLink carries the reparse attribute, which is how it is found not to
    // be regular.
    const bool regular = (info.dwFileAttributes &
                          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    // The size comes in two 32-bit halves: high 1 and low 5 make 4,294,967,301. The cast must come
    // before the shift.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32U) | info.nFileSizeLow;
    return FileInfo{regular, size};
}

VoidResult File::Flush() const {
    if (!::FlushFileBuffers(handleOf(handle_))) return fail(win::LastErrorText());
    return {};
}

// The handle is set to null before the result is known, so a later Close or the destructor does
// nothing even if closing failed. The destructor and move assignment drop the error; a caller who
// needs it must call Close itself.
VoidResult File::Close() {
    if (!valid(handle_)) return {};
    if (!::CloseHandle(handleOf(std::exchange(handle_, nullptr)))) return fail(win::LastErrorText());
    return {};
}

// Replaces an existing target and returns only once the move has reached the disk. Copying is not
// allowed as a fallback, so a move to another volume fails.
VoidResult RenameOver(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(win::LastErrorText());
    }
    return {};
}

std::expected<void, OpenError> RemoveFile(const std::string& path) {
    if (!::DeleteFileW(win::Widen(path).c_str())) return std::unexpected(openError(::GetLastError()));
    return {};
}

VoidResult MakeExecutable(const std::string& /*path*/) {
    return {};
}

// The path is not followed if it is a link: the attributes are the link's own, and it is reported
// as not regular.
std::optional<EntryInfo> LinkEntryInfo(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    const bool regular = (data.dwFileAttributes &
                          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    // 100-nanosecond steps since 1601 to seconds since 1970.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32U) | data.ftLastWriteTime.dwLowDateTime;
    constexpr std::int64_t kTicksPerSecond = 10'000'000;
    constexpr std::int64_t kEpochSeconds = 11'644'473'600;
    // 116,444,736,010,000,000 ticks are 11,644,473,601 seconds, which gives 1, one second into
    // 1970. The cast to signed comes before the subtraction, so earlier times turn negative
    // instead of wrapping.
    return EntryInfo{regular, static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochSeconds};
}

// Failures are dropped, as there is nowhere left to report them; a process without a standard
// error handle writes nothing.
void WriteToStandardError(std::string_view text) {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20U));
        if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

unsigned long CurrentProcessId() {
    return ::GetCurrentProcessId();
}

bool ProcessIsRunning(unsigned long pid) {
    if (pid > 0xFFFFFFFFUL) return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // one of another user
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace morvik::platform
