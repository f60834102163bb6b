// SPDX-License-Identifier: Apache-2.0
// A small Windows program that the process suite starts: it shows what it received and behaves as
// asked by its first argument.
//   args          prints every further argument as <arg> (UTF-8)
//   cat           copies its standard input to its standard output
//   exit N        exits with code N
//   sleep MS      sleeps, then exits 0
//   cwd           prints its current folder
//   inherited H   prints "open" when the handle value H is valid in this process, else "closed"
//   record F A    appends A and a newline to the file F (the fake browser of the open-link suite)
//   joblimits     prints the limit flags of the job it runs in (in hex), or "none" outside a job

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void print(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) print("<" + narrow(argv[i]) + ">");
        return 0;
    }
    if (mode == L"cat") {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
        return 0;
    }
    if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
    if (mode == L"sleep" && argc > 2) {
        ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (mode == L"cwd") {
        wchar_t dir[MAX_PATH];
        ::GetCurrentDirectoryW(MAX_PATH, dir);
        print(narrow(dir));
        return 0;
    }
    if (mode == L"inherited" && argc > 2) {
        const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
        DWORD flags = 0;
        print(::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open" : "closed");
        return 0;
    }
    if (mode == L"record" && argc > 3) {
        FILE* file = _wfopen(argv[2], L"ab");
        if (file == nullptr) return 102;
        const std::string line = narrow(argv[3]) + "\n";
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
        return 0;
    }
    if (mode == L"joblimits") {
        BOOL inJob = FALSE;
        if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob)) return 103;
        if (!inJob) {
            print("none");
            return 0;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr)) {
            return 104;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(limits.BasicLimitInformation.LimitFlags));
        print(text);
        return 0;
    }
    return 101;
}
