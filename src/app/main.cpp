#include <cstdio>
#include <string>
#include <vector>

#include "flags.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/panic.hpp"
#include "morvik/service/facade.hpp"
#include "version.hpp"

namespace {

using namespace morvik;

service::InitLibStruct initBackend(const app::StartupOptions& o) {
    return service::InitLib(app::kVersionNumber, o.host, o.agentHostName, o.noSSL, o.mode);
}

int run(int argc, char** argv) {
    const std::string version = app::VersionString();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = app::ParseStartupFlags(argc > 0 ? argv[0] : "morvik", args, MORVIK_SERVICE_HOST);
    if (parsed.exit) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    const service::InitLibStruct back = initBackend(parsed.options);
    log::info("Starting Zarvo v2 agent ver:", version);
    // The window, the tray and the single-instance search join here with the desktop shell.
    (void)back;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A failure is not caught here: left unhandled, it reaches the panic handler while the failing
    // stack still stands, so the log shows where it happened.
    core::InstallPanicHandler([] { log::info("Program finish"); });
    const int code = run(argc, argv);
    if (code == 0) log::info("Program finish");
    return code;
}
