// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "morvik/core/clock.hpp"
#include "morvik/core/dir_listing.hpp"
#include "morvik/platform/file_io.hpp"

namespace morvik::log {
namespace {

namespace fs = std::filesystem;

spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::panic:
        case Level::fatal:
            return spdlog::level::critical;
        case Level::error:
            return spdlog::level::err;
        case Level::warning:
            return spdlog::level::warn;
        case Level::info:
            return spdlog::level::info;
        case Level::debug:
            return spdlog::level::debug;
        case Level::trace:
            return spdlog::level::trace;
    }
    return spdlog::level::off;
}

// spdlog has one level above error, shared by panic and fatal: the word of the entry that this
// thread is writing tells them apart (the logger writes on the caller's thread).
thread_local std::string_view tCriticalWord = "fatal";

std::string_view spdWord(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
            return tCriticalWord;
        case spdlog::level::err:
            return "error";
        case spdlog::level::warn:
            return "warning";
        case spdlog::level::info:
            return "info";
        case spdlog::level::debug:
            return "debug";
        case spdlog::level::trace:
            return "trace";
        default:
            return "unknown";
    }
}

// Last element of a path: trailing slashes dropped, "" gives ".", slashes only give "/".
std::string_view baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string placeOf(std::string_view word, std::string_view file, unsigned line) {
    if (word != "error" && word != "warning") return {};
    return fmt::format("{}:{}", baseName(file), line);
}

std::string_view sourceFile(const spdlog::details::log_msg& msg) {
    return msg.source.filename == nullptr ? std::string_view{} : std::string_view{msg.source.filename};
}

// The CSV formatter of the daily file.
class CsvFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string_view word = spdWord(msg.level);
        const std::string_view message(msg.payload.data(), msg.payload.size());
        fmt::format_to(std::back_inserter(dest), "{}; {}; {}; {};\n", FormatLogTime(msg.time), word, message,
                       placeOf(word, sourceFile(msg), static_cast<unsigned>(msg.source.line)));
    }
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<CsvFormatter>(); }
};

// Plain lines on standard error before the daily file is set up.
class PlainFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string_view word = spdWord(msg.level);
        const std::string place = placeOf(word, sourceFile(msg), static_cast<unsigned>(msg.source.line));
        fmt::format_to(std::back_inserter(dest), "{} {} {}{}{}\n", FormatLogTime(msg.time), word,
                       std::string_view(msg.payload.data(), msg.payload.size()), place.empty() ? "" : " ", place);
    }
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<PlainFormatter>();
    }
};

// One output at a time (standard error or the daily file). A line is formatted on the caller's
// thread outside any lock and written with one write: the daily file is opened for appending,
// so the system keeps concurrent lines whole and in the order they reached it, and no caller waits
// for another's formatting or system call. Standard error may be a terminal, so its lines take
// turns under a lock. Either way a line is in its output when the call returns.
class SwitchableSink final : public spdlog::sinks::sink {
public:
    SwitchableSink() = default;
    ~SwitchableSink() override { closeFile(); }
    SwitchableSink(const SwitchableSink&) = delete;
    SwitchableSink& operator=(const SwitchableSink&) = delete;

    void useFile(platform::File file) {
        std::unique_lock lock(outputMu_);
        file_ = std::move(file);
        off_ = false;
    }

    void useStderr() {
        std::unique_lock lock(outputMu_);
        closeFile();
        off_ = false;
    }

    // No output at all: once the daily file could not be set up, later lines (which may name the
    // user) are not sent to the terminal instead.
    void useNothing() {
        std::unique_lock lock(outputMu_);
        closeFile();
        off_ = true;
    }

    void log(const spdlog::details::log_msg& msg) override {
        std::shared_lock output(outputMu_);  // the output stays while the line is written
        if (off_) return;
        spdlog::memory_buf_t line;
        // A line that cannot be written is lost; logging never fails towards the caller.
        if (file_.IsOpen()) {
            csv_.format(msg, line);
            (void)file_.Write(std::string_view(line.data(), line.size()));
            return;
        }
        plain_.format(msg, line);
        std::lock_guard turn(stderrMu_);
        platform::WriteToStandardError(std::string_view(line.data(), line.size()));
    }
    void flush() override {}
    // The formats are fixed.
    void set_pattern(const std::string& /*pattern*/) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter> /*formatter*/) override {}

private:
    void closeFile() { (void)file_.Close(); }

    std::shared_mutex outputMu_;  // file_ and off_; taken alone only to switch the output
    std::mutex stderrMu_;
    CsvFormatter csv_;
    PlainFormatter plain_;
    platform::File file_;
    bool off_ = false;
};

struct Logger {
    std::shared_ptr<SwitchableSink> sink = std::make_shared<SwitchableSink>();
    spdlog::logger logger{"morvik", sink};
    Logger() { logger.set_level(spdlog::level::info); }
};

Logger& instance() {
    static Logger* logger = new Logger();  // never destroyed: tasks may log during process exit
    return *logger;
}

}  // namespace

namespace detail {
namespace {

// The longest prefix of text within kMaxValueBytes that does not end inside a UTF-8 character.
std::string_view cutOnCharacter(std::string_view text) {
    std::size_t end = kMaxValueBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    return text.substr(0, end);
}

void appendSizeNote(std::string& out, std::size_t size) {
    fmt::format_to(std::back_inserter(out), "\u2026 ({} bytes)", size);
}

}  // namespace

void appendCapped(std::string& out, std::string_view text) {
    if (text.size() <= kMaxValueBytes) {
        out += text;
        return;
    }
    out += cutOnCharacter(text);
    appendSizeNote(out, text.size());
}

void capTail(std::string& out, std::size_t start) {
    const std::size_t size = out.size() - start;
    if (size <= kMaxValueBytes) return;
    const std::string_view tail(out.data() + start, size);
    out.resize(start + cutOnCharacter(tail).size());
    appendSizeNote(out, size);
}

}  // namespace detail

std::string_view LevelWord(Level level) {
    switch (level) {
        case Level::panic:
            return "panic";
        case Level::fatal:
            return "fatal";
        default:
            return spdWord(toSpd(level));
    }
}

void write(Level level, std::string_view message, const std::source_location& where) {
    const spdlog::source_loc loc{where.file_name(), static_cast<int>(where.line()), where.function_name()};
    const spdlog::level::level_enum spdLevel = toSpd(level);
    if (spdLevel != spdlog::level::critical) {
        instance().logger.log(loc, spdLevel, message);
        return;
    }
    tCriticalWord = LevelWord(level);
    instance().logger.log(loc, spdLevel, message);
    tCriticalWord = "fatal";
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
    return core::FormatLocal(time, "%Y-%m-%d %H:%M:%S %z MS");
}

std::string FormatCsvLine(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                          std::string_view sourceFile, unsigned line) {
    const std::string_view word = LevelWord(level);
    return fmt::format("{}; {}; {}; {};\n", FormatLogTime(time), word, message, placeOf(word, sourceFile, line));
}

void InitLogs(const std::string& path) {
    std::string normalized = path;
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    const fs::path file = platform::PathFromUtf8(normalized);

    std::error_code ec;
    const bool existed = fs::status(file, ec).type() != fs::file_type::not_found;

    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) {
            error(ec.message());
            instance().sink->useNothing();
            return;
        }
    }
    auto opened = platform::File::Open(normalized, platform::FileAccess::Append, 0777);
    if (!opened) {
        error(fmt::format("open {}: {}", normalized, opened.error().error));
        instance().sink->useNothing();
        return;
    }
    if (!existed) {
        static constexpr std::string_view header = "time; level; message; place; \n";
        if (!opened->Write(header)) warning("could not write the log header");
    }
    instance().sink->useFile(std::move(*opened));

    if (auto pruned = DeleteOldLogs(file.parent_path().empty() ? fs::path(".") : file.parent_path()); !pruned) {
        error(pruned.error());
    }
}

core::VoidResult DeleteOldLogs(const fs::path& folder, std::size_t keep) {
    info("Deleting old logs");
    const auto finish = [](core::VoidResult result) {
        if (result) {
            info("Deleting old logs finished successfully");
        } else {
            error("Error deleting old logs:", result.error());
        }
        return result;
    };

    auto entries = core::ListOldestFirst(folder);
    if (!entries) {
        error(entries.error());
        return finish(std::unexpected(entries.error()));
    }
    std::error_code ec;
    for (std::size_t i = 0; i + keep < entries->size(); ++i) {
        fs::remove(folder / platform::PathFromUtf8((*entries)[i]), ec);
        if (ec) {
            error("Stop deleting old logs, cause:", ec.message());
            return finish(core::fail(ec.message()));
        }
    }
    return finish({});
}

void ResetToStderr() {
    instance().sink->useStderr();
}

}  // namespace morvik::log
