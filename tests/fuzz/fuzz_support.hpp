// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the fuzz targets share: the logger pointed at a private scratch file that is emptied now and
// then, so that code which logs can be fuzzed for hours without filling the terminal or the disk.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvik/core/log.hpp"

namespace morvik::fuzz {

class ScratchLog {
public:
    ScratchLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvik-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        file_ = folder_ / "logs" / "fuzz.csv";
        log::InitLogs(file_.string());
    }
    ~ScratchLog() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    ScratchLog(const ScratchLog&) = delete;
    ScratchLog& operator=(const ScratchLog&) = delete;

    // Call once per input: keeps the file small (the logger appends, so a cut file is fine).
    void Tick() {
        if (++calls_ % 4096 == 0) (void)::truncate(file_.c_str(), 0);
    }
    [[nodiscard]] const std::filesystem::path& Folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
    unsigned long calls_ = 0;
};

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace morvik::fuzz
