// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace morvik::shell {

namespace {

// Sends log lines to a sink, by default standard error, where a lock keeps lines from different
// threads whole. Write drops a line whose level is not enabled; Fatal skips that check and calls
// the exit function after the sink has its line.
void WriteToStderr(std::string_view line) {
    static std::mutex lock;
    const std::scoped_lock guard(lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

// Empty functions are replaced here, so Write and Fatal call both without a check.
Logger::Logger(LogLevel level, Sink sink, Exit exit)
    : level_(level),
      sink_(sink ? std::move(sink) : Sink(WriteToStderr)),
      exit_(exit ? std::move(exit) : Exit([](int status) { std::exit(status); })) {}

void Logger::Write(LogLevel level, std::string_view prefix, std::string_view text) const {
    if (!Enabled(level)) return;
    std::string line;
    line.reserve(prefix.size() + text.size());
    line.append(prefix).append(text);
    sink_(line);
}

void Logger::Fatal(std::string_view text) const {
    std::string line("FAT | ");
    line.append(text);
    sink_(line);
    exit_(1);
}

}  // namespace morvik::shell
