#pragma once

// A loopback HTTP server over a folder (tests/fixtures/http_fixture.py), for as long as the object
// lives: a file of the folder is served at its relative path, a missing one is a 404.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace morvik::testing {

class FolderServer {
public:
    // fixture: the path of http_fixture.py. Port() stays 0 when the server did not start.
    FolderServer(const std::filesystem::path& folder, const std::string& fixture) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", fixture.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        char line[64] = {};
        if (std::fgets(line, sizeof line, in) != nullptr) (void)std::sscanf(line, "PORT %d", &port_);
        std::fclose(in);
    }
    ~FolderServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FolderServer(const FolderServer&) = delete;
    FolderServer& operator=(const FolderServer&) = delete;

    [[nodiscard]] int Port() const { return port_; }
    [[nodiscard]] std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The address of a file of the folder.
    [[nodiscard]] std::string Url(const std::string& path) const { return "http://" + Host() + "/" + path; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace morvik::testing
