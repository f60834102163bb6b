// SPDX-License-Identifier: Apache-2.0
#pragma once

// What running the windowed agent needs of a person's desktop: a private X server with a
// window manager, a private session bus for the tray, a home of its own, and the agent started as
// a child process whose output goes to a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvik/testing/xvfb.hpp"

extern char** environ;

namespace morvik::testing {

// Polls `done` every 100 ms until it holds or `limit` passes.
template <class Fn>
bool WaitFor(Fn&& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A program run to its end; its standard output and error.
inline std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A child process with extra environment, its output appended to a file; ended (SIGTERM, then
// SIGKILL after 5 s) when it is still running at the end.
class SpawnedProcess {
public:
    SpawnedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                   const std::filesystem::path& output) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (const auto& add : extraEnv) {
            const std::string key = add.substr(0, add.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
            env.push_back(add);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SpawnedProcess() {
        if (pid_ <= 0 || exitCode_) return;
        ::kill(pid_, SIGTERM);
        if (!WaitExit(std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    [[nodiscard]] pid_t Pid() const { return pid_; }

    // The exit code once the process has ended within `limit` (-1: killed by a signal).
    std::optional<int> WaitExit(std::chrono::milliseconds limit) {
        if (exitCode_ || pid_ <= 0) return exitCode_;
        WaitFor(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            },
            limit);
        return exitCode_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// The processes below `root` (children, grandchildren...) whose command name starts with `name`.
inline std::vector<pid_t> Descendants(pid_t root, const std::string& name) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        pid_t parent = 0;
        if (std::sscanf(stat.c_str() + close + 4, "%d", &parent) != 1) continue;
        parents.emplace_back(std::stoi(pid), parent);
        names[std::stoi(pid)] = stat.substr(open + 1, close - open - 1);
    }
    std::set<pid_t> below{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (below.contains(parent) && below.insert(pid).second) grew = true;
        }
    }
    std::vector<pid_t> found;
    for (pid_t pid : below) {
        if (pid != root && names[pid].starts_with(name)) found.push_back(pid);
    }
    return found;
}

// A private X server with openbox managing its windows; DISPLAY points at it while this lives.
class DesktopDisplay {
public:
    explicit DesktopDisplay(const std::string& screen = "1024x768x24") : xvfb_(std::make_unique<Xvfb>(screen)) {
        if (!xvfb_->running()) return;
        const auto log = std::filesystem::temp_directory_path() / ("openbox-" + std::to_string(::getpid()) + ".log");
        wm_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                               std::vector<std::string>{}, log);
        // The window manager owns the screen once it names itself on the root window.
        managed_ = WaitFor(
            [] { return Capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
            std::chrono::seconds(10));
    }
    ~DesktopDisplay() {
        wm_.reset();
        xvfb_.reset();
    }
    DesktopDisplay(const DesktopDisplay&) = delete;
    DesktopDisplay& operator=(const DesktopDisplay&) = delete;

    [[nodiscard]] bool Running() const { return xvfb_->running(); }
    [[nodiscard]] bool Managed() const { return managed_; }

private:
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<SpawnedProcess> wm_;
    bool managed_ = false;
};

// The home the agent runs in: its runtime folder (private, as the session makes it) under `home`.
inline void PrepareAgentHome(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

// The agent's environment: its application data, and a session that lives under `home`.
inline std::vector<std::string> AgentEnvironment(const std::filesystem::path& home,
                                                 const std::filesystem::path& appData) {
    return {"LocalAppData=" + appData.string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_DATA_HOME=" + (home / "share").string(),
            "XDG_DATA_DIRS=" + (home / "share").string(),
            "HOME=" + home.string(),
            "NO_AT_BRIDGE=1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "ASAN_OPTIONS=detect_leaks=0"};
}

// The tray needs a session bus of the program's own: runs the program again under
// dbus-run-session, once (`marker` is the variable that tells the second run). Returns only in the
// second run, or when dbus-run-session cannot be started (then false).
inline bool RunUnderOwnSessionBus(int argc, char** argv, const char* marker) {
    if (std::getenv(marker) != nullptr) return true;
    ::setenv(marker, "1", 1);
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    std::perror("dbus-run-session");
    ::unsetenv(marker);
    return false;
}

}  // namespace morvik::testing
