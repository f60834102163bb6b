// SPDX-License-Identifier: Apache-2.0
// Stands in for an agent that crashes while a utility run is going: it starts the process probe
// ("sleep") through the platform's process start, writes the probe's process id to a file, signals
// that it is ready, waits to be told to go on, and then ends abruptly, without a word to its
// children.
//   job_probe PIDFILE READY GO     READY and GO are the values of inherited event handles

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "morvik/platform/process.hpp"

namespace {

std::string narrow(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

HANDLE handleArg(const wchar_t* text) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(text, nullptr, 10)));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 100;
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const auto probe = std::filesystem::path(std::wstring(self, n)).parent_path() / L"process_probe.exe";
    auto child = morvik::platform::ChildProcess::Start(
        {.program = narrow(probe.wstring()), .args = {"sleep", "60000"}, .stdinData = {}, .captureStdout = false,
         .workingDir = {}});
    if (!child.has_value()) return 101;
    {
        std::ofstream pidFile(std::filesystem::path(argv[1]), std::ios::binary | std::ios::trunc);
        pidFile << (*child)->Pid();
        if (!pidFile.flush()) return 102;
    }
    ::SetEvent(handleArg(argv[2]));
    ::WaitForSingleObject(handleArg(argv[3]), 60000);
    // A crash: no destructors, no EndOwnProcesses; the system closes what this process held.
    ::TerminateProcess(::GetCurrentProcess(), 9);
    return 103;
}
