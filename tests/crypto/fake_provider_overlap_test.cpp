// SPDX-License-Identifier: Apache-2.0
// The test provider's signatures never overlap: a named pipe holds the first one while the second
// waits for the provider's lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fake_provider_fixture.hpp"
#include "morvik/crypto/fake_signature.hpp"

namespace morvik::crypto {
namespace {

using namespace std::chrono_literals;
using morvik::testing::FakeProviderTest;
using morvik::testing::ReadFile;

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether a thread of this process sleeps in the futex call, which is where a thread waiting for
// a mutex held by another thread sits.
bool waitsOnALock(pid_t thread) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_futex;
}

// A named pipe whose buffer is full: a signature written into it blocks, with the provider's lock
// held, until Release() empties the pipe.
class BlockingOutput {
public:
    explicit BlockingOutput(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("open fifo failed");
        ::fcntl(fd_, F_SETPIPE_SZ, 4096);
        const char byte = 0;
        while (::write(fd_, &byte, 1) == 1) {
        }
    }
    ~BlockingOutput() {
        Release();
        ::close(fd_);
    }
    BlockingOutput(const BlockingOutput&) = delete;
    BlockingOutput& operator=(const BlockingOutput&) = delete;

    void Release() {
        char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(FakeProviderTest, ConcurrentSignaturesNeverOverlapAndStopSignSeesTheRunningOne) {
    provider_.StopSign();
    EXPECT_EQ(logs_.Count("Trying to stop sign"), 0);

    const std::string second = dir_.file("second.p7s");
    std::jthread firstTask;
    std::jthread secondTask;
    BlockingOutput blocked(dir_.file("first.p7s"));  // released before the tasks are joined

    firstTask = std::jthread([&] { EXPECT_TRUE(sign(blocked.path()).ok()); });
    ASSERT_TRUE(waitUntil([&] { return provider_.IsStartSign(); }));

    ASSERT_TRUE(provider_.StopSign().has_value());
    EXPECT_EQ(logs_.Count("Trying to stop sign"), 1);

    std::atomic<pid_t> secondThread{0};
    std::atomic<bool> secondDone{false};
    secondTask = std::jthread([&] {
        secondThread = ::gettid();
        EXPECT_TRUE(sign(second).ok());
        secondDone = true;
    });
    // The second signature either waits for the first one's lock or, wrongly, runs to its end.
    ASSERT_TRUE(waitUntil([&] { return secondDone || (secondThread != 0 && waitsOnALock(secondThread)); }));
    EXPECT_FALSE(secondDone) << "the second signature ran beside the first";
    EXPECT_FALSE(std::filesystem::exists(second)) << "the second signature ran beside the first";
    EXPECT_EQ(logs_.Count("Signing document started"), 2);

    blocked.Release();
    firstTask.join();
    secondTask.join();
    EXPECT_EQ(ReadFile(second), *FakeSignatureDer());
    EXPECT_EQ(logs_.Count("Signing document finished successfully"), 2);
    EXPECT_FALSE(provider_.IsStartSign());

    provider_.StopSign();
    EXPECT_EQ(logs_.Count("Trying to stop sign"), 1);
    EXPECT_EQ(logs_.Count("Stopped sign successfully"), 3);
}

}  // namespace
}  // namespace morvik::crypto
