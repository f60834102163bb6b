/*
 * Redirects the process-wide log into a temporary file and parses that file back into entries for
 * tests to compare. The constructor counts the lines the logger wrote while being set up, and the
 * reading methods build on one another after dropping that many. Nothing is cached, so each call
 * sees what is in the file at that moment. As the log belongs to the whole process, two captures
 * alive at once would disturb each other.
 */
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/core/log.hpp"

namespace morvik::crypto::testing {

// The whole content of a file ("" when it cannot be read).
inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return {};
    std::string content(size, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // The size was taken before reading, so the text is cut to what was really read; a file that
    // fails to open gives an empty string.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

struct LogEntry {
    std::string level;
    std::string message;
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LogEntry.
inline void PrintTo(const LogEntry& e, std::ostream* os) {
    *os << e.level << ": " << e.message;
}

// Sends the process-wide log to a fresh CSV file for the duration of a test and reads it back.
class LogCapture {
public:
    LogCapture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-crypto-log-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern must be writable and
        // afterwards holds the real folder name.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        file_ = dir_ / "logs" / "test.csv";
        log::InitLogs(file_.string());
        skipped_ = allEntries().size();  // the logger's own lines about setting up the file
    }
    ~LogCapture() {
        // The log leaves the file before the folder is deleted, and the error code keeps a failed
        // removal from throwing out of the destructor.
        log::ResetToStderr();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Unlike Entries(), this includes the header and the logger's own setup lines.
    [[nodiscard]] std::string Text() const { return ReadWholeFile(file_); }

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
        // Counts messages equal to the whole text; a message that merely contains it does not
        // count.
        return std::count(messages.begin(), messages.end(), message);
    }

private:
    // "<time>; <level>; <message>; <place>;" lines; the header is skipped.
    [[nodiscard]] std::vector<LogEntry> allEntries() const {
        std::vector<LogEntry> out;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            const auto levelAt = line.find("; ");
            const auto messageAt = line.find("; ", levelAt + 2);
            // The place is searched from the end so that a message may contain the separator. In
            // "10:00; info; a; b; x.cpp:5;" the separators are found at 5, 11 and 17, giving level
            // "info" and message "a; b". The closing semicolon has no space after it and is not
            // matched.
            const auto placeAt = line.rfind("; ");
            if (levelAt == std::string::npos || messageAt == std::string::npos || placeAt <= messageAt) continue;
            LogEntry entry{line.substr(levelAt + 2, messageAt - levelAt - 2),
                           line.substr(messageAt + 2, placeAt - messageAt - 2)};
            if (entry.level == "level") continue;
            out.push_back(std::move(entry));
        }
        return out;
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::size_t skipped_ = 0;
};

}  // namespace morvik::crypto::testing
