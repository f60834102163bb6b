// SPDX-License-Identifier: Apache-2.0
// AvCmUt4.exe stand-in: accepts the vendor utility's command lines for signing, verification and
// the refresh from distribution points, writes its log with "-LOG" and exits with its codes.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "operations.hpp"
#include "sim_log.hpp"

using namespace avcmut4sim;

namespace {

// True when args[i] is the flag `name`.
bool is(const std::vector<std::string>& args, std::size_t i, const char* name) {
    return i < args.size() && args[i] == name;
}

}  // namespace

int main(int argc, char** argv) {
    // A slow utility, for tests of what happens while it runs: this many seconds before any work.
    if (const char* delay = std::getenv("AVCMUT4_SIM_DELAY_SECONDS"); delay != nullptr) {
        std::this_thread::sleep_for(std::chrono::seconds(std::strtoul(delay, nullptr, 10)));
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    RunLog log;
    log.line("AvCmUt4 (учебная замена утилиты Avest)");

    // Every command line ends with "-LOG path".
    const std::size_t n = args.size();
    if (n < 2 || args[n - 2] != "-LOG") {
        log.line("Ошибка: неправильные параметры командной строки");
        return kBadCommandLine;
    }
    log.setPath(args[n - 1]);
    args.resize(n - 2);

    int code = kBadCommandLine;
    if ((args.size() == 10 || args.size() == 12) && is(args, 0, "-s") && is(args, 2, "-o") && is(args, 4, "-R") &&
        is(args, 5, "-M") && is(args, 6, "-m1") && is(args, 7, "-T") && is(args, 8, "-l") &&
        (args.size() == 10 || is(args, 10, "-p"))) {
        std::optional<std::string> password;
        if (args.size() == 12) password = args[11];
        code = Sign(args[1], args[3], args[9], std::move(password), log);
    } else if (args.size() == 5 && is(args, 0, "-F") && is(args, 2, "-v") && is(args, 4, "-NA")) {
        code = Verify(args[1], args[3], log);
    } else if (args.size() == 2 && is(args, 0, "-CDP")) {
        code = RefreshFromDistributionPoints(args[1], log);
    } else {
        log.line("Ошибка: неправильные параметры командной строки");
    }
    log.write();
    return code;
}
