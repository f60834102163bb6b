// SPDX-License-Identifier: Apache-2.0
#pragma once

// The console edition's front end: plays the page's role in a terminal. It shows every event of
// the bridge as a line, follows the page's reconnection rules, asks for the batch password and
// answers Ctrl+C.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "morvik/bridge/frontend.hpp"
#include "printer.hpp"
#include "terminal.hpp"

namespace morvik::console {

struct ConsoleOptions {
    bool nonInteractive = false;  // never read the terminal: no commands, no typed passwords
    int passwordFd = -1;          // batch passwords, one per line; -1: none
    int inputFd = 0;              // commands and typed passwords
    std::chrono::milliseconds reconnectDelay{10000};
    std::chrono::milliseconds loginRetryDelay{10000};
};

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotStart = 1;
inline constexpr int kExitBadFlags = 2;

class ConsoleApp {
public:
    ConsoleApp(gui::Frontend& frontend, Printer& printer, ConsoleOptions options);
    ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    // The window the bridge reports to; hand it to Frontend::ZarvoInit.
    [[nodiscard]] std::shared_ptr<gui::Window> Window();

    // Runs until the user leaves or the agent cannot go on; returns the exit code.
    int Run();

    // Ctrl+C (SIGINT) or a request to stop (SIGTERM); safe from any thread.
    void Interrupt(bool terminate);

private:
    struct BridgeEvent {
        std::string name;
        gui::MsgToFrontend record;
    };
    struct InterruptEvent {
        bool terminate = false;
    };
    struct InputLine {
        std::string text;
    };
    // A line (or the end) of -passwordFd, read for one password request.
    struct PasswordLine {
        std::uint64_t request = 0;
        LineReader::Outcome outcome = LineReader::Outcome::ended;
        std::string text;
    };
    // The end of a certificate refresh asked for with "certs": empty, or the error's text.
    struct CertsRefreshed {
        std::string failed;
    };
    using Event = std::variant<BridgeEvent, InterruptEvent, InputLine, PasswordLine, CertsRefreshed>;
    class ConsoleWindow;

    enum class Batch { none, password, signing, waitingServer };

    void post(Event event);
    // The next event; with a deadline, nothing once it has passed.
    std::optional<Event> next(std::optional<std::chrono::steady_clock::time_point> deadline);

    void handle(const BridgeEvent& e);
    void handleListen(const gui::MsgToFrontend& r);
    void handleStatus(const gui::MsgToFrontend& r);
    void handleInterrupt(const InterruptEvent& e);
    void handleInput(std::string& line);
    void handlePasswordLine(PasswordLine& line);
    void tick();

    void login();
    void connect();
    void askPassword();
    void endPrompt();
    bool offer(const std::string& value);
    void offerPassword(std::string& password);
    void cancelBatch(const std::string& reason);
    void finish(int code);
    void printLines(const std::string& event, const gui::MsgToFrontend& r);
    void printHelp();
    void readInput(const std::stop_token& stop);
    void readPasswords(const std::stop_token& stop);

    gui::Frontend& frontend_;
    Printer& out_;
    ConsoleOptions options_;
    std::shared_ptr<ConsoleWindow> window_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;

    // Main-loop state.
    std::optional<int> exitCode_;
    std::string token_;
    bool reconnectAllowed_ = true;
    bool listening_ = false;
    std::optional<std::chrono::steady_clock::time_point> reconnectAt_;
    std::optional<std::chrono::steady_clock::time_point> loginAt_;
    int shownCountdown_ = -1;
    Batch batch_ = Batch::none;
    bool cancelSent_ = false;
    bool prompting_ = false;
    std::optional<EchoOff> echoOff_;
    std::string archiveName_;
    bool pinOnReader_ = false;  // the batch's PIN is typed on the reader: a line is only the go-ahead
    std::string updateUrl_;
    bool updateOffered_ = false;
    // The password request whose -passwordFd line is awaited.
    std::optional<std::uint64_t> awaitedPassword_;
    std::uint64_t lastPasswordRequest_ = 0;

    // -passwordFd is read on a thread of its own, one line per request, only while one is pending.
    // A line read just as its request ended is kept for the next request: lines are never lost
    // nor handed to a batch that did not ask.
    std::mutex passwordMu_;
    std::condition_variable_any passwordWanted_;
    std::optional<std::uint64_t> passwordRequest_;    // guarded by passwordMu_
    std::deque<std::string> unclaimedPasswords_;      // guarded by passwordMu_

    // Wake the two readers when they are to stop or the password request they read for has ended.
    Wakeup inputWake_;
    Wakeup passwordWake_;

    std::jthread connector_;
    // A certificate refresh runs on its own thread, so Ctrl+C and the connection's events are
    // handled meanwhile; stopping the console ends it.
    std::jthread certsRefresh_;
    bool refreshingCerts_ = false;
    std::jthread input_;
    std::jthread passwords_;
};

}  // namespace morvik::console
