// SPDX-License-Identifier: Apache-2.0
// The terminal on Windows: the console's input mode for echo, and a blocked read woken by
// cancelling its I/O. A console or pipe handle cannot be waited on beside an event the way a
// descriptor is polled, so the waking thread cancels the reader's synchronous read instead.

#include <windows.h>

#include <io.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "terminal.hpp"

namespace morvik::console {

namespace {

HANDLE handleOf(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool consoleMode(HANDLE handle, DWORD& mode) {
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// With echo off the console does not show the Enter that ends a line either: it is shown here, so
// that what is printed next starts on a line of its own.
void echoLineEnd(int fd) {
    DWORD mode = 0;
    if (!consoleMode(handleOf(fd), mode) || (mode & ENABLE_ECHO_INPUT) != 0) return;
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "\r\n", 2, &written, nullptr);
}

}  // namespace

bool IsTerminal(int fd) {
    DWORD mode = 0;
    return consoleMode(handleOf(fd), mode);
}

void DiscardTypedInput(int fd) {
    if (IsTerminal(fd)) ::FlushConsoleInputBuffer(handleOf(fd));
}

struct EchoOff::SavedMode {
    DWORD mode = 0;
};

EchoOff::EchoOff(int fd) : fd_(fd) {
    DWORD mode = 0;
    if (!consoleMode(handleOf(fd), mode)) return;
    saved_ = std::make_unique<SavedMode>(SavedMode{mode});
    ::SetConsoleMode(handleOf(fd), mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() {
    Restore();
}

void EchoOff::Restore() {
    if (saved_) ::SetConsoleMode(handleOf(fd_), saved_->mode);
    saved_.reset();
}

struct Wakeup::State {
    std::mutex mu;
    bool signalled = false;           // latched until the reader takes it
    HANDLE reader = nullptr;          // the thread inside (or about to enter) a read, if any

    // Called by the reader before it reads: false (and the signal taken) when a signal came.
    bool EnterRead() {
        std::lock_guard lock(mu);
        if (signalled) {
            signalled = false;
            return false;
        }
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &reader, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        return true;
    }

    // Called by the reader after its read, whatever it gave; true when a signal came meanwhile.
    bool LeaveRead() {
        std::lock_guard lock(mu);
        if (reader != nullptr) ::CloseHandle(reader);
        reader = nullptr;
        const bool woken = signalled;
        signalled = false;
        return woken;
    }
};

Wakeup::Wakeup() : state_(std::make_unique<State>()) {}

Wakeup::~Wakeup() = default;

void Wakeup::Signal() {
    // The reader may be between EnterRead and its read: a cancel that finds no I/O yet is repeated
    // until the read is cancelled or the reader has left it.
    for (;;) {
        {
            std::lock_guard lock(state_->mu);
            state_->signalled = true;
            if (state_->reader == nullptr) return;
            if (::CancelSynchronousIo(state_->reader) != 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LineReader::Outcome LineReader::Read(std::string& line, const std::function<bool()>& keepWaiting) {
    for (;;) {
        if (auto buffered = takeBuffered(line)) {
            if (*buffered == Outcome::line) echoLineEnd(fd);
            return *buffered;
        }
        if (!keepWaiting()) return Outcome::stopped;
        if (wake != nullptr && !wake->Means().EnterRead()) continue;
        char chunk[512];
        DWORD n = 0;
        const BOOL ok = ::ReadFile(handleOf(fd), chunk, sizeof chunk, &n, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        const bool woken = wake != nullptr && wake->Means().LeaveRead();
        if (ok && n > 0) {
            buffer.append(chunk, n);  // kept even when woken: the next read takes it
            continue;
        }
        if (error == ERROR_OPERATION_ABORTED || woken) continue;
        ended = true;  // end of file, a broken pipe or an error
    }
}

}  // namespace morvik::console
