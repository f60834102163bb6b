// SPDX-License-Identifier: Apache-2.0
// Logs into the file given, installs the panic handler and fails three calls deep, on the main
// thread or ("thread") on a task of its own. The panic test reads the log.
#include <stdexcept>
#include <string>
#include <thread>

#include "morvik/core/log.hpp"
#include "morvik/core/panic.hpp"

namespace {

[[gnu::noinline]] void failDeepInside(int depth) {
    if (depth == 0) throw std::runtime_error("boom");
    failDeepInside(depth - 1);
    asm volatile("");  // not a tail call: every frame stays on the stack
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    morvik::log::InitLogs(argv[1]);
    morvik::core::InstallPanicHandler([] { morvik::log::info("Program finish"); });
    if (argc > 2 && std::string(argv[2]) == "thread") {
        std::thread([] { failDeepInside(3); }).join();
    } else {
        failDeepInside(3);
    }
    return 5;  // never reached
}
