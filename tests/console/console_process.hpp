// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs morvik-console as a child process for a test: its output is collected from a pipe (or a
// pseudo-terminal), its input and an optional password descriptor are pipes the test writes.

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvik::console::testing {

class ConsoleProcess {
public:
    struct Options {
        std::vector<std::string> args;
        std::vector<std::string> env;  // "NAME=value", added to the test's environment
        bool terminal = false;         // a pseudo-terminal for input and output
        std::string passwords;         // when set: written to a pipe passed as -passwordFd 3
        bool withPasswordFd = false;
    };

    // The program under test: the one built with the suite, or another (an installed one) named by
    // MORVIK_CONSOLE_UNDER_TEST.
    static std::string ConsolePath() {
        const char* other = std::getenv("MORVIK_CONSOLE_UNDER_TEST");
        return other != nullptr && *other != '\0' ? other : MORVIK_CONSOLE_PATH;
    }
    static bool OtherConsoleUnderTest() { return ConsolePath() != MORVIK_CONSOLE_PATH; }

    explicit ConsoleProcess(const Options& o) {
        // Everything the child needs is made before fork: after it only exec-safe calls.
        argvText_.push_back(ConsolePath());
        for (const auto& a : o.args) argvText_.push_back(a);
        for (char** e = environ; *e != nullptr; ++e) envText_.emplace_back(*e);
        for (const auto& e : o.env) envText_.push_back(e);
        for (auto& a : argvText_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : envText_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        int out[2] = {-1, -1};
        int in[2] = {-1, -1};
        int pw[2] = {-1, -1};
        if (o.withPasswordFd && ::pipe(pw) != 0) return;
        if (o.terminal) {
            pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
            if (pid_ == 0) exec(o, pw[0], pw[1]);
            outFd_ = master_;
            inFd_ = master_;
        } else {
            if (::pipe(out) != 0 || ::pipe(in) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::dup2(out[1], 2);
                ::close(in[1]);
                ::close(out[0]);
                exec(o, pw[0], pw[1]);
            }
            ::close(in[0]);
            ::close(out[1]);
            outFd_ = out[0];
            inFd_ = in[1];
        }
        if (o.withPasswordFd) {
            ::close(pw[0]);
            if (!o.passwords.empty()) (void)!::write(pw[1], o.passwords.data(), o.passwords.size());
            passwordFd_ = pw[1];
        }
    }

    ~ConsoleProcess() {
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (outFd_ >= 0) ::close(outFd_);
        if (inFd_ >= 0 && inFd_ != outFd_) ::close(inFd_);
        if (passwordFd_ >= 0) ::close(passwordFd_);
    }
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    [[nodiscard]] bool Started() const { return pid_ > 0; }
    [[nodiscard]] pid_t Pid() const { return pid_; }

    // Waits until the output contains the text (searched from `from`); returns where it starts.
    std::optional<std::size_t> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                       std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto at = output_.find(text, from); at != std::string::npos) return at;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0)) return std::nullopt;
            if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
                if (const auto at = output_.find(text, from); at != std::string::npos) return at;
                if (eof_) return std::nullopt;
            }
        }
    }

    void Write(const std::string& text) { (void)!::write(inFd_, text.data(), text.size()); }
    void WritePassword(const std::string& text) { (void)!::write(passwordFd_, text.data(), text.size()); }
    void ClosePasswords() {
        if (passwordFd_ >= 0) ::close(passwordFd_);
        passwordFd_ = -1;
    }
    void Signal(int sig) { ::kill(pid_, sig); }

    // The exit code, or nothing when the process did not end within the timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exitCode_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            readSome(std::chrono::milliseconds(20));
        }
        while (readSome(std::chrono::milliseconds(50))) {
        }
        return exitCode_;
    }

    [[nodiscard]] const std::string& Output() const { return output_; }
    [[nodiscard]] int Terminal() const { return master_; }

private:
    [[noreturn]] void exec(const Options& /*o*/, int passwordRead, int passwordWrite) {
        if (passwordRead >= 0) ::dup2(passwordRead, 3);
        // The write end stays with the test alone, so that closing it ends the descriptor's input.
        if (passwordWrite >= 0) ::close(passwordWrite);
        ::execve(argv_[0], argv_.data(), envp_.data());
        ::_exit(127);
    }

    bool readSome(std::chrono::milliseconds timeout) {
        if (eof_) return false;
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n <= 0) {
            eof_ = true;  // a pseudo-terminal reports EIO once the child is gone
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::vector<std::string> argvText_;
    std::vector<std::string> envText_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    pid_t pid_ = -1;
    int master_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    int passwordFd_ = -1;
    bool eof_ = false;
    std::string output_;
    std::optional<int> exitCode_;
};

}  // namespace morvik::console::testing
