// SPDX-License-Identifier: Apache-2.0
#pragma once

// Loopback servers written in Python (tests/fixtures/*.py), each running for as long as its object
// lives. A fixture prints "PORT n" as its first line once it listens.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace morvik::testing {

class PythonFixture {
public:
    // args: the fixture's path and its arguments. Port() stays 0 when the fixture did not start.
    explicit PythonFixture(std::vector<std::string> args) {
        args.insert(args.begin(), "python3");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            return;
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;  // ends when the fixture closes its output
        ::close(out[0]);
        if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
    }
    ~PythonFixture() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PythonFixture(const PythonFixture&) = delete;
    PythonFixture& operator=(const PythonFixture&) = delete;

    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// An HTTP server over a folder (http_fixture.py): a file of the folder is served at its relative
// path, a missing one is a 404.
class FolderServer : public PythonFixture {
public:
    // fixture: the path of http_fixture.py.
    FolderServer(const std::filesystem::path& folder, const std::string& fixture)
        : PythonFixture({fixture, folder.string()}) {}

    // The address of a file of the folder.
    [[nodiscard]] std::string Url(const std::string& path) const { return "http://" + Host() + "/" + path; }
};

}  // namespace morvik::testing
