// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvik/platform/environment.hpp"
#include "process_command_line.hpp"
#include "wide.hpp"

namespace morvik::platform {

namespace {

using win::Handle;

// How long the pipes of an ended child may stay busy before their I/O is given up.
constexpr DWORD kOutputGraceMs = 2000;

struct Pipe {
    Handle read;
    Handle write;
};

// A pipe whose ends are not inherited; the child's end is made inheritable on its own.
Result<Pipe> makePipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return fail("cannot create pipe: " + win::LastErrorText());
    return Pipe{Handle(read), Handle(write)};
}

VoidResult makeInheritable(const Handle& h) {
    if (!::SetHandleInformation(h.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return fail("cannot pass a handle to the process: " + win::LastErrorText());
    }
    return {};
}

Result<Handle> openNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("cannot open NUL: " + win::LastErrorText());
    return Handle(h);
}

// Every child runs in one job of this process, so that EndOwnProcesses ends them all (and what they
// started in turn), and so that the system ends them too if this process dies without a word.
HANDLE ownJob() {
    static const HANDLE job = [] {
        HANDLE made = ::CreateJobObjectW(nullptr, nullptr);
        if (made != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return made;
    }();
    return job;
}

std::wstring lowerExtension(const std::filesystem::path& p) {
    std::wstring ext = p.extension().wstring();
    std::ranges::transform(ext, ext.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return ext;
}

// Programs are .exe and .com files. Batch files are not run: CreateProcessW would hand them to
// cmd.exe, which reads the command line by rules of its own, so no quoting could keep every
// argument intact.
bool isProgramFile(const std::filesystem::path& p) {
    const std::wstring ext = lowerExtension(p);
    if (ext != L".exe" && ext != L".com") return false;
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool hasSeparator(std::string_view name) {
    return name.find_first_of("\\/:") != std::string_view::npos;
}

// A thread doing blocking pipe I/O that can be given up: after a grace period its read or write
// is cancelled (again and again, in case the cancel comes before the call) until it finishes.
class PipeWorker {
public:
    template <class Work>
    explicit PipeWorker(Work work) : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::jthread([this, work = std::move(work)]() mutable {
            {
                std::lock_guard lock(mutex_);
                self_.reset(::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId()));
            }
            work();
            ::SetEvent(done_.get());
        });
    }
    PipeWorker(const PipeWorker&) = delete;
    PipeWorker& operator=(const PipeWorker&) = delete;
    ~PipeWorker() { Finish(0); }

    // Waits up to graceMs for the work to end by itself, then cancels its I/O and joins it.
    void Finish(DWORD graceMs) {
        if (!thread_.joinable()) return;
        if (!done_.valid() || ::WaitForSingleObject(done_.get(), graceMs) == WAIT_TIMEOUT) {
            while (!done_.valid() || ::WaitForSingleObject(done_.get(), 50) == WAIT_TIMEOUT) {
                std::lock_guard lock(mutex_);
                if (self_.valid()) ::CancelSynchronousIo(self_.get());
                if (!done_.valid()) break;
            }
        }
        thread_.join();
    }

private:
    Handle done_;
    std::mutex mutex_;
    Handle self_;
    std::jthread thread_;
};

class WindowsChildProcess final : public ChildProcess {
public:
    WindowsChildProcess(PROCESS_INFORMATION info, Handle stdinWrite, Handle stdoutRead, std::string stdinData)
        : process_(info.hProcess),
          pid_(static_cast<pid_t>(info.dwProcessId)),
          stdin_(std::move(stdinWrite)),
          stdout_(std::move(stdoutRead)),
          stdinData_(std::move(stdinData)) {
        ::CloseHandle(info.hThread);
    }

    // A child that nobody waited for is ended, so it does not keep running unseen.
    ~WindowsChildProcess() override {
        if (!waited_) {
            Terminate();
            ::WaitForSingleObject(process_.get(), INFINITE);
        }
    }

    Result<ProcessOutcome> Wait() override {
        if (waited_) return fail("process already waited for");
        waited_ = true;

        ProcessOutcome outcome;
        // Input is fed and output drained on threads of their own, so that neither side can block
        // the other on a full pipe. A child that stops reading breaks the pipe, which ends the
        // feeding. Once the child has ended, whatever it wrote is in the pipe; a process that
        // inherited a pipe from it (a console host, a grandchild) may keep it open for longer, so
        // both get a short grace and their I/O is then cancelled.
        std::optional<PipeWorker> feeder;
        if (stdin_.valid()) {
            feeder.emplace([this] {
                std::size_t offset = 0;
                while (offset < stdinData_.size()) {
                    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(stdinData_.size() - offset, 1 << 20));
                    DWORD written = 0;
                    if (!::WriteFile(stdin_.get(), stdinData_.data() + offset, want, &written, nullptr)) break;
                    offset += written;
                }
                stdin_.reset();  // the end of the input
            });
        }
        VoidResult io;
        std::optional<PipeWorker> drainer;
        if (stdout_.valid()) {
            drainer.emplace([this, &io, &outcome] {
                std::array<char, 65536> buffer{};
                for (;;) {
                    DWORD n = 0;
                    if (!::ReadFile(stdout_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
                        const DWORD err = ::GetLastError();
                        if (err != ERROR_BROKEN_PIPE && err != ERROR_OPERATION_ABORTED) {
                            io = fail("reading the process's output failed: " + win::ErrorText(err));
                        }
                        break;
                    }
                    if (n == 0) break;
                    outcome.stdoutData.append(buffer.data(), n);
                }
            });
        }
        const DWORD waited = ::WaitForSingleObject(process_.get(), INFINITE);
        if (drainer) drainer->Finish(kOutputGraceMs);
        if (feeder) feeder->Finish(kOutputGraceMs);
        stdout_.reset();
        stdin_.reset();
        if (waited != WAIT_OBJECT_0) return fail("waiting for the process failed: " + win::LastErrorText());
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return fail("no exit code: " + win::LastErrorText());
        if (!io) return std::unexpected(io.error());
        outcome.exitCode = static_cast<int>(code);
        return outcome;
    }

    // Ends this child only: the handle is the one CreateProcessW gave us, never a search by name.
    void Terminate() override {
        std::lock_guard lock(mutex_);
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.get(), kTerminatedExitCode);
    }

    [[nodiscard]] pid_t Pid() const override { return pid_; }

private:
    Handle process_;
    pid_t pid_;
    Handle stdin_;
    Handle stdout_;
    std::string stdinData_;
    bool waited_ = false;
    std::mutex mutex_;
};

// The attribute list that limits what the child inherits to exactly the given handles, so that
// handles another thread makes inheritable at the same moment cannot leak into this child.
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
              ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                          handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    ~InheritOnly() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ok_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessSpec& spec) {
    if (spec.program.empty()) return fail("no program to run");
    const auto program = FindOnPath(spec.program);
    if (!program) return fail(fmt::format("cannot run {}: no such program", spec.program));
    for (const auto& arg : spec.args) {
        if (arg.find('\0') != std::string::npos) return fail("cannot run " + spec.program + ": an argument contains a NUL");
    }

    Handle childStdin;
    Handle parentStdin;
    if (spec.stdinData) {
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        childStdin = std::move(pipe->read);
        parentStdin = std::move(pipe->write);
        if (auto ok = makeInheritable(childStdin); !ok) return std::unexpected(ok.error());
    } else {
        auto nul = openNul(GENERIC_READ);
        if (!nul) return std::unexpected(nul.error());
        childStdin = std::move(*nul);
    }
    Handle childStdout;
    Handle parentStdout;
    if (spec.captureStdout) {
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        childStdout = std::move(pipe->write);
        parentStdout = std::move(pipe->read);
        if (auto ok = makeInheritable(childStdout); !ok) return std::unexpected(ok.error());
    } else {
        auto nul = openNul(GENERIC_WRITE);
        if (!nul) return std::unexpected(nul.error());
        childStdout = std::move(*nul);
    }
    auto childStderr = openNul(GENERIC_WRITE);
    if (!childStderr) return std::unexpected(childStderr.error());

    InheritOnly inherit({childStdin.get(), childStdout.get(), childStderr->get()});
    if (!inherit.ok()) return fail("cannot prepare the process's handles: " + win::LastErrorText());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childStdin.get();
    startup.StartupInfo.hStdOutput = childStdout.get();
    startup.StartupInfo.hStdError = childStderr->get();
    startup.lpAttributeList = inherit.get();

    const std::wstring application = win::Widen(*program);
    std::wstring commandLine = win::Widen(BuildCommandLine(*program, spec.args));
    const std::wstring workingDir = spec.workingDir ? win::Widen(*spec.workingDir) : std::wstring();
    PROCESS_INFORMATION info{};
    // No console window for console programs; the child gets its own (hidden) console.
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                              CREATE_SUSPENDED,
                          nullptr, spec.workingDir ? workingDir.c_str() : nullptr, &startup.StartupInfo, &info)) {
        return fail(fmt::format("cannot run {}: {}", *program, win::LastErrorText()));
    }
    // Into the job before its first instruction: nothing it starts can escape it. A child that
    // cannot join would outlive a stop, so it is not run.
    if (ownJob() == nullptr || !::AssignProcessToJobObject(ownJob(), info.hProcess)) {
        const std::string reason = win::LastErrorText();
        ::TerminateProcess(info.hProcess, kTerminatedExitCode);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        return fail(fmt::format("cannot run {}: cannot hold it in the program's job: {}", *program, reason));
    }
    ::ResumeThread(info.hThread);
    return std::unique_ptr<ChildProcess>(std::make_unique<WindowsChildProcess>(
        info, std::move(parentStdin), std::move(parentStdout), spec.stdinData.value_or(std::string())));
}

Result<unsigned long> StartIndependentProcess(const std::string& program, const std::vector<std::string>& args) {
    const auto found = FindOnPath(program);
    if (!found) return fail(fmt::format("cannot run {}: no such program", program));
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) return fail("cannot run " + program + ": an argument contains a NUL");
    }
    const std::wstring application = win::Widen(*found);
    std::wstring commandLine = win::Widen(BuildCommandLine(*found, args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const auto start = [&](DWORD extra) {
        return ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | extra, nullptr, nullptr,
                                &startup, &info) != FALSE;
    };
    // A job this program runs in (a terminal's, a service manager's) may forbid leaving it: then the
    // program stays in that job, which does not end with this program.
    if (!start(CREATE_BREAKAWAY_FROM_JOB) && (::GetLastError() != ERROR_ACCESS_DENIED || !start(0))) {
        return fail(fmt::format("cannot run {}: {}", *found, win::LastErrorText()));
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return static_cast<unsigned long>(info.dwProcessId);
}

void EndOwnProcesses() {
    if (ownJob() != nullptr) ::TerminateJobObject(ownJob(), kTerminatedExitCode);
}

Result<ProcessOutcome> RunProcess(const ProcessSpec& spec) {
    auto child = ChildProcess::Start(spec);
    if (!child) return std::unexpected(child.error());
    return (*child)->Wait();
}

std::optional<std::string> FindOnPath(const std::string& name) {
    if (name.empty()) return std::nullopt;
    const std::filesystem::path given(win::Widen(name));
    if (hasSeparator(name)) {
        if (isProgramFile(given)) return name;
        return std::nullopt;
    }
    // A bare name is looked for on PATH as given, and with ".exe" and ".com" when it has no
    // extension; only absolute entries count: an empty or relative entry would find programs in
    // whatever the current folder happens to be.
    std::vector<std::wstring> names;
    if (given.has_extension()) names.push_back(given.wstring());
    names.push_back(given.wstring() + L".exe");
    names.push_back(given.wstring() + L".com");
    const std::wstring path = win::Widen(GetEnv("PATH").value_or(""));
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(L';', start), path.size());
        std::wstring dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        const std::filesystem::path folder(dir);
        if (!dir.empty() && folder.is_absolute()) {
            for (const auto& candidate : names) {
                const auto full = folder / candidate;
                if (isProgramFile(full)) return win::Narrow(full.wstring());
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace morvik::platform
