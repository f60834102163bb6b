// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small helpers shared by the test suites.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "morvik/core/log.hpp"

namespace morvik::testing {

// The whole content of a file, byte for byte ("" when it cannot be read). The file is opened once
// and read to its end, so a file replaced by rename meanwhile is read whole, old or new.
inline std::string ReadFile(const std::filesystem::path& path) {
    // Read in blocks rather than through stream iterators: the iterator version draws a false
    // -Wnull-dereference from GCC at -O1 (the thread-sanitizer build).
    std::ifstream in(path, std::ios::binary);
    std::string content;
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        content.append(block, static_cast<std::size_t>(in.gcount()));
    }
    return content;
}

#ifndef _WIN32
// The command lines of the running processes that name every one of the texts (arguments are
// joined with blanks): for tests that check no utility run outlived what started it.
inline std::vector<std::string> ProcessesNaming(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string cmdline = ReadFile(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        const bool all = std::all_of(texts.begin(), texts.end(),
                                     [&](std::string_view t) { return cmdline.find(t) != std::string::npos; });
        if (all && !cmdline.empty()) found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
}
#endif

// Replaces the file's content (the folder must exist).
inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / ("morvik-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
        if (path_.empty()) throw std::runtime_error("no fresh temporary folder");
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes a file under the folder, making the folders on its way; returns its full path.
    std::string write(const std::string& name, const std::string& content) const {
        const auto full = path_ / name;
        std::filesystem::create_directories(full.parent_path());
        WriteFile(full, content);
        return full.string();
    }

private:
    std::filesystem::path path_;
};

// Keeps one environment variable's state and puts it back at the end (set to its old value, or
// unset if it was unset), whatever the test did to it meanwhile.
class ScopedEnv {
public:
    explicit ScopedEnv(std::string name) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
    }
    // Also sets the variable now, or unsets it given no value.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) { Set(value); }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::optional<std::string>& value) const {
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
#endif
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets TZ and makes the C library take it up; the previous zone is back at the end.
class ScopedTz {
public:
    explicit ScopedTz(const std::string& tz) : env_(std::in_place, "TZ", tz) { resetZone(); }
    ~ScopedTz() {
        env_.reset();
        resetZone();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    static void resetZone() {
#ifdef _WIN32
        ::_tzset();
#else
        ::tzset();
#endif
    }
    std::optional<ScopedEnv> env_;
};

struct LogEntry {
    std::string level;
    std::string message;
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

inline void PrintTo(const LogEntry& e, std::ostream* os) {
    *os << e.level << ": " << e.message;
}

// Sends the process-wide log to a fresh CSV file for the duration of a test and reads it back.
class LogCapture {
public:
    LogCapture() : file_(dir_.path() / "logs" / "test.csv") {
        log::InitLogs(file_.string());
        skipped_ = allEntries().size();  // the logger's own lines about setting up the file
    }
    ~LogCapture() { log::ResetToStderr(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string Text() const { return ReadFile(file_); }

    // The entries written since the capture began.
    [[nodiscard]] std::vector<LogEntry> Entries() const {
        auto all = allEntries();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skipped_));
        return all;
    }

    [[nodiscard]] std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (auto& e : Entries()) out.push_back(std::move(e.message));
        return out;
    }

    [[nodiscard]] long Count(const std::string& message) const {
        const auto messages = Messages();
        return static_cast<long>(std::count(messages.begin(), messages.end(), message));
    }

private:
    // "<time>; <level>; <message>; <place>;" lines; the header is skipped.
    [[nodiscard]] std::vector<LogEntry> allEntries() const {
        std::vector<LogEntry> out;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            const auto levelAt = line.find("; ");
            const auto messageAt = line.find("; ", levelAt + 2);
            const auto placeAt = line.rfind("; ");
            if (levelAt == std::string::npos || messageAt == std::string::npos || placeAt <= messageAt) continue;
            LogEntry entry{line.substr(levelAt + 2, messageAt - levelAt - 2),
                           line.substr(messageAt + 2, placeAt - messageAt - 2)};
            if (entry.level == "level") continue;
            out.push_back(std::move(entry));
        }
        return out;
    }

    TempDir dir_;
    std::filesystem::path file_;
    std::size_t skipped_ = 0;
};

}  // namespace morvik::testing
