// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace avcmut4sim {

// The run's log: lines collected in UTF-8 and written at the end in Windows-1251 with CRLF line
// ends, as the vendor's utility does. The path "NUL" (or none) means no log.
class RunLog {
public:
    void line(std::string text) { lines_.push_back(std::move(text)); }
    void setPath(std::string path) { path_ = std::move(path); }

    // Writes the file; a log that cannot be written is not the run's failure.
    void write() const;

private:
    std::string path_;
    std::vector<std::string> lines_;
};

// UTF-8 text in Windows-1251; characters the code page lacks become '?'.
std::string ToWindows1251(const std::string& utf8);

}  // namespace avcmut4sim
