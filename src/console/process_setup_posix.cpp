// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "process_setup.hpp"

namespace morvik::console {

namespace {

// Shared by the mask and by sigwait, which must agree: sigwait needs the signals it waits for to
// be blocked.
sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

void HoldStopSignals() {
    // Ctrl+C and SIGTERM are taken by one thread with sigwait, never by a random one.
    const sigset_t signals = stopSignals();
    // Threads inherit the mask of the thread that starts them, hence the call before any other
    // starts. A signal that comes before DeliverStopSignals stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void DeliverStopSignals(std::function<void(bool terminate)> onStop) {
    // The loop has no end, so the thread is detached, not joined. Whatever onStop refers to must
    // live until the process ends.
    std::thread([onStop = std::move(onStop)] {
        const sigset_t signals = stopSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) continue;
            onStop(sig == SIGTERM);
        }
    }).detach();
}

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

std::string ProgramNameOf(int argc, char** argv) {
    return argc > 0 && argv[0] != nullptr ? std::string(argv[0]) : std::string("morvik-console");
}

bool IsOpenDescriptor(int fd) {
    // F_GETFD only reads the descriptor's flags, so the check changes nothing.
    return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0;
}

bool HasBrowser() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
}

void PrepareTerminalOutput() {}

}  // namespace morvik::console
