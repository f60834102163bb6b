// SPDX-License-Identifier: Apache-2.0
// AvCmUt4.exe for the utility provider's tests on every platform: no signature, only what the
// provider sees of a run. Set by environment variables:
//   AVCMUT4_STANDIN_EXIT     its exit code (0 when unset)
//   AVCMUT4_STANDIN_MS       how many milliseconds it runs before it ends (at most ten minutes)
//   AVCMUT4_STANDIN_RECORD   a file it appends its arguments to, as UTF-8, one a line after
//                            "> ", and an empty line after the last
//   AVCMUT4_STANDIN_TRACE    a file it appends "start" to when it starts and "end" when it ends
// With "-LOG path" last on its command line (and the path not "NUL") it writes its log there in
// Windows-1251 with CRLF line ends: its first argument and its exit code.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Native = fs::path::string_type;

#ifdef _WIN32
#define STANDIN_TEXT(s) L##s
Native variable(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value != nullptr ? Native(value) : Native();
}
#else
#define STANDIN_TEXT(s) s
Native variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? Native(value) : Native();
}
#endif

std::string utf8(const Native& text) {
    const auto u8 = fs::path(text).u8string();
    return std::string(u8.begin(), u8.end());
}

int number(const Native& text, int fallback) {
    try {
        return text.empty() ? fallback : std::stoi(utf8(text));
    } catch (const std::exception&) {
        return fallback;
    }
}

void append(const Native& file, const std::string& text) {
    if (file.empty()) return;
    std::ofstream(fs::path(file), std::ios::binary | std::ios::app) << text;
}

int run(const std::vector<Native>& args) {
    const Native trace = variable(STANDIN_TEXT("AVCMUT4_STANDIN_TRACE"));
    append(trace, "start\n");
    std::string record;
    for (const auto& arg : args) record += "> " + utf8(arg) + "\n";
    append(variable(STANDIN_TEXT("AVCMUT4_STANDIN_RECORD")), record + "\n");

    const int code = number(variable(STANDIN_TEXT("AVCMUT4_STANDIN_EXIT")), 0);
    const int ms = std::clamp(number(variable(STANDIN_TEXT("AVCMUT4_STANDIN_MS")), 0), 0, 600'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));

    const std::size_t n = args.size();
    if (n >= 2 && args[n - 2] == STANDIN_TEXT("-LOG") && args[n - 1] != STANDIN_TEXT("NUL")) {
        // "Команда: " and "Код завершения: " in Windows-1251.
        std::ofstream(fs::path(args[n - 1]), std::ios::binary | std::ios::trunc)
            << "\xCA\xEE\xEC\xE0\xED\xE4\xE0: " << (n > 2 ? utf8(args[0]) : std::string()) << "\r\n"
            << "\xCA\xEE\xE4 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xE8\xFF: " << code << "\r\n";
    }
    append(trace, "end\n");
    return code;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    return run(std::vector<Native>(argv + 1, argv + argc));
}
