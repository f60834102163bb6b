// SPDX-License-Identifier: Apache-2.0
// Core hot paths against a baseline measured in the same process:
//  - one log line into the daily CSV file, against one write() of a line of the same size;
//  - one hand-over through the unbuffered channel, against the least a rendezvous needs (a mutex, a condition variable,
//  a slot).
// Run: build/release/bench/core_bench   (each pair prints side by side; compare the ratio)

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "morvik/core/channel.hpp"
#include "morvik/core/log.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kMessage(100, 'm');

fs::path benchFolder() {
    return fs::temp_directory_path() / ("morvik-bench-" + std::to_string(::getpid()));
}

void BM_LogLine(benchmark::State& state) {
    const fs::path file = benchFolder() / "logs" / "2024-03-05.csv";
    morvik::log::InitLogs(file.string());
    for (auto _ : state) morvik::log::info("bench", kMessage);
    morvik::log::ResetToStderr();
    fs::remove_all(benchFolder());
}

void BM_LogLineBaselineWrite(benchmark::State& state) {
    fs::create_directories(benchFolder());
    const fs::path file = benchFolder() / "baseline.csv";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const std::string line = "2024-03-05 14:07:09 +0300 MS; info; bench " + kMessage + "; ;\n";
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    fs::remove_all(benchFolder());
}

void BM_ChannelHandOver(benchmark::State& state) {
    morvik::core::Channel<int> ch;
    std::jthread receiver([&] {
        while (ch.recv()) {
        }
    });
    for (auto _ : state) ch.send(1);
    ch.close();
}

// The least a rendezvous needs: one mutex, one condition variable, one slot.
void BM_ChannelBaselineCondvar(benchmark::State& state) {
    std::mutex mu;
    std::condition_variable cv;
    bool full = false;
    bool stop = false;
    std::jthread receiver([&] {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return full || stop; });
            if (stop) return;
            full = false;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mu);
        full = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !full; });
    }
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
}

}  // namespace

BENCHMARK(BM_LogLine);
BENCHMARK(BM_LogLineBaselineWrite);
BENCHMARK(BM_ChannelHandOver)->UseRealTime();
BENCHMARK(BM_ChannelBaselineCondvar)->UseRealTime();

BENCHMARK_MAIN();
