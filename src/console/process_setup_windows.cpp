// SPDX-License-Identifier: Apache-2.0
// windows.h first: the other system headers rely on its types.
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "process_setup.hpp"

namespace morvik::console {

namespace {

std::mutex stopMu;
std::function<void(bool)> stopHandler;

BOOL WINAPI onConsoleEvent(DWORD event) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(stopMu);
        handler = stopHandler;
    }
    if (!handler) return FALSE;  // not delivered yet: the system's default ends the process
    const bool terminate = event != CTRL_C_EVENT;
    handler(terminate);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns: give the program its moment to
        // disconnect and exit on its own (it does not come back here).
        std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    return TRUE;
}

std::string utf8(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace

void HoldStopSignals() {
    // Console events come on a thread the system starts for them: nothing to hold back here.
}

void DeliverStopSignals(std::function<void(bool terminate)> onStop) {
    {
        std::lock_guard lock(stopMu);
        stopHandler = std::move(onStop);
    }
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::vector<std::string> ArgumentsOf(int /*argc*/, char** /*argv*/) {
    // argv is in the ANSI code page, which cannot hold every letter: the wide command line can.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(utf8(wide[i]));
    if (wide != nullptr) ::LocalFree(wide);
    return args;
}

std::string ProgramNameOf(int /*argc*/, char** /*argv*/) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string name = wide != nullptr && count > 0 ? utf8(wide[0]) : std::string("morvik-console");
    if (wide != nullptr) ::LocalFree(wide);
    return name;
}

bool IsOpenDescriptor(int fd) {
    return fd >= 0 && ::_get_osfhandle(fd) != -1;
}

bool HasBrowser() {
    return true;  // every Windows session has a desktop and a default browser, or says why not
}

void PrepareTerminalOutput() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(out, &mode) != 0) ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace morvik::console
