// SPDX-License-Identifier: Apache-2.0
// Reconnection soak of the agent core (InitLib + Controller + command loop, test provider) against
// morvik-devservice over loopback. Each cycle goes through the service's fault controls:
//  1. the service closes the connection at the agent's "get_user" (the loop ends at once);
//  2. the next handshake is refused with 401 (the token is refused);
//  3. the agent logs in again through the login exchange (a new token);
//  4. the handshake is accepted and the agent listens, then disconnects.
// After N cycles (default 300, or the first argument) it prints the growth of this process's open
// descriptors, threads and resident memory against the figures after a few warm-up cycles, each
// taken once the agent has been idle long enough for its kept command threads to end:
//   figure soak_fd_growth N / figure soak_thread_growth N / figure soak_rss_growth_mib X
// Run: cmake --build --preset release --target soak && build/release/bench/soak [N]

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent_harness.hpp"
#include "dev_service.hpp"
#include "heap.hpp"
#include "morvik/core/status.hpp"
#include "morvik/service/auth.hpp"

namespace {

using morvik::testing::AgentHarness;
using morvik::testing::DevService;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Kept command threads end ten seconds after their last task.
constexpr auto kSettle = 11s;
constexpr int kWarmUpCycles = 5;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    std::exit(1);
}

void figure(const std::string& name, double value) {
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

long entriesOf(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) die(fmt::format("cannot list {}", folder));
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

struct Usage {
    long descriptors = 0;
    long threads = 0;
    double rssMiB = 0;
};

Usage usage() {
    Usage u;
    u.descriptors = entriesOf("/proc/self/fd") - 1;  // not the listing's own descriptor
    u.threads = entriesOf("/proc/self/task");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) u.rssMiB = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return u;
}

AgentHarness::Options optionsFor(const DevService& service) {
    AgentHarness::Options o;
    o.host = service.Host();
    return o;
}

class Soak {
public:
    explicit Soak(const DevService& service)
        : service_(service), agent_(optionsFor(service)), auth_([&] {
              morvik::service::Auth::Options o;
              o.dial = morvik::service::WsDialOptions{};
              o.limiter = &morvik::testing::UnlimitedConnects();
              // The person allows the login as soon as the link is shown.
              o.openLink = [this](const std::string& url) -> morvik::VoidResult {
                  const auto at = url.find("session=");
                  if (at == std::string::npos) return std::unexpected(morvik::Error("no session in " + url));
                  const auto reply =
                      service_.Post("/control/login", R"({"session":")" + url.substr(at + 8) + R"("})");
                  if (reply.status != 200) return std::unexpected(morvik::Error("login refused: " + reply.body));
                  return {};
              };
              return o;
          }()) {}

    void Cycle(int n) {
        // 1. Dropped at "get_user": the listening ends on its own.
        post("/control/drop-user-request", R"({"count":1})");
        if (agent_.Connect(token_).error) die(fmt::format("cycle {}: the first connection failed", n));
        agent_.StartListen();
        const auto dropped = agent_.WaitListenEnd(20s);
        if (!dropped || !dropped->error) die(fmt::format("cycle {}: the dropped connection was not reported", n));

        // 2. Refused with 401.
        post("/control/refuse", R"({"status":401,"count":1})");
        if (!agent_.Connect(token_).error) die(fmt::format("cycle {}: a refused handshake connected", n));

        // 3. Logged in again.
        auto login = std::async(std::launch::async, [this] { return auth_.GetToken(); });
        if (login.wait_for(20s) != std::future_status::ready) die(fmt::format("cycle {}: the login hangs", n));
        const auto result = login.get();
        if (result.error || result.token.empty()) die(fmt::format("cycle {}: the login failed", n));
        token_ = result.token;

        // 4. Accepted, then ended by the agent.
        if (!agent_.ConnectAndListen(token_, 20s)) die(fmt::format("cycle {}: the agent did not listen", n));
        (void)agent_.Lib().Disconnect();
        if (!agent_.WaitListenEnd(20s)) die(fmt::format("cycle {}: the listening did not end", n));
        agent_.ClearStatuses();
    }

    void Start() {
        const auto reply = service_.Post("/control/issue-token", R"({"username":"soak"})");
        if (reply.status != 200) die("no token: " + reply.body);
        token_ = std::string(reply.Json().at("token").as_string());
    }

private:
    void post(const std::string& path, const std::string& body) {
        const auto reply = service_.Post(path, body);
        if (reply.status != 200) die(path + " failed: " + reply.body + reply.error);
    }

    const DevService& service_;
    AgentHarness agent_;
    morvik::service::Auth auth_;
    std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 300;
    if (cycles < 1) die("the number of cycles must be at least 1");
    morvik::app::KeepFreedMemoryReturnable();  // the allocator as both editions set it up
    auto service = DevService::Start({});
    if (!service) die("cannot start morvik-devservice");
    service->Configure(R"({"username":"soak","min_agent_version":1})");

    Soak soak(*service);
    soak.Start();
    for (int n = 0; n < kWarmUpCycles; ++n) soak.Cycle(n);
    std::this_thread::sleep_for(kSettle);
    const Usage before = usage();

    const auto started = Clock::now();
    for (int n = 0; n < cycles; ++n) {
        soak.Cycle(n);
        service->Post("/control/reset", "{}");  // the service's own records do not grow without end
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(kSettle);
    const Usage after = usage();

    std::printf("  %d cycles in %.1f s (%.1f ms each); descriptors %ld -> %ld, threads %ld -> %ld, resident %.1f -> %.1f MiB\n",
                cycles, elapsed, elapsed * 1e3 / cycles, before.descriptors, after.descriptors, before.threads, after.threads,
                before.rssMiB, after.rssMiB);
    figure("soak_fd_growth", static_cast<double>(after.descriptors - before.descriptors));
    figure("soak_thread_growth", static_cast<double>(after.threads - before.threads));
    figure("soak_rss_growth_mib", after.rssMiB - before.rssMiB);
    return 0;
}
