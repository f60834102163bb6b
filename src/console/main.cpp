// SPDX-License-Identifier: Apache-2.0
// morvik-console: the agent without a window. The same flags, folder, saved login, logs and
// providers as morvik; the page's part is played in the terminal.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console_app.hpp"
#include "flags.hpp"
#include "heap.hpp"
#include "morvik/bridge/frontend.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/open_url.hpp"
#include "morvik/platform/file_io.hpp"
#include "morvik/platform/process.hpp"
#include "morvik/service/facade.hpp"
#include "printer.hpp"
#include "process_setup.hpp"
#include "version.hpp"

namespace {

using namespace morvik;

struct ConsoleFlags {
    int passwordFd = -1;
    bool nonInteractive = false;
};

// Ends the process with the code: the bridge's tasks may still wait on the service (a login
// nobody finishes), and nothing of theirs needs to outlive this point.
[[noreturn]] void exitNow(int code) {
    platform::EndOwnProcesses();  // a utility run stopped a moment ago must not outlive the console
    log::info("Program finish");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

int run(int argc, char** argv) {
    console::HoldStopSignals();
    console::PrepareTerminalOutput();

    ConsoleFlags extra;
    const std::vector<std::string> args = console::ArgumentsOf(argc, argv);
    const auto parsed =
        app::ParseStartupFlags(console::ProgramNameOf(argc, argv), args, MORVIK_SERVICE_HOST, [&](app::FlagSet& flags) {
            flags.Int("passwordFd", &extra.passwordFd, -1,
                      "читать пароли пакетного подписания из этого "
                      "дескриптора, по одному в строке");
            flags.Bool("nonInteractive", &extra.nonInteractive, false, "не читать команды и пароли с терминала");
        });
    if (parsed.exit) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exitCode;
    }
    if (extra.passwordFd != -1 && !console::IsOpenDescriptor(extra.passwordFd)) {
        std::fprintf(stderr, "invalid value \"%d\" for flag -passwordFd: not an open descriptor\n", extra.passwordFd);
        return console::kExitBadFlags;
    }

    console::Printer printer(fileno(stdout));
    const bool openBrowser = !extra.nonInteractive && console::HasBrowser();
    service::InitLibOptions options;
    options.auth.openLink = [&printer, openBrowser](const std::string& url) -> VoidResult {
        printer.Line("Ссылка для входа: " + url);
        if (openBrowser) (void)core::OpenUrl(url);  // the printed link is enough when it fails
        return {};
    };
    const auto& o = parsed.options;
    service::InitLibStruct back =
        service::InitLib(app::kVersionNumber, o.host, o.agentHostName, o.noSSL, o.mode, std::move(options));
    // The folder's name is UTF-8 text; Windows would read a plain string in the ANSI code page.
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::PathFromUtf8(back.Paths->GetLogPath()), ec)) {
        std::fprintf(stderr, "Cannot create the agent folder %s\n", back.Paths->GetSettingPath().c_str());
        return console::kExitCannotStart;
    }
    const std::string version = app::VersionString();
    log::info("Starting Zarvo v2 agent ver:", version, "(console)");
    printer.Line("Morvik " + version);

    gui::Frontend frontend(back, version);
    console::ConsoleOptions consoleOptions;
    consoleOptions.nonInteractive = extra.nonInteractive;
    consoleOptions.passwordFd = extra.passwordFd;
    console::ConsoleApp app(frontend, printer, consoleOptions);
    frontend.ZarvoInit(app.Window());

    console::DeliverStopSignals([&app](bool terminate) { app.Interrupt(terminate); });

    exitNow(app.Run());
}

}  // namespace

int main(int argc, char** argv) {
    app::KeepFreedMemoryReturnable();
    int code = 0;
    try {
        code = run(argc, argv);
    } catch (const std::exception& e) {
        log::errorf("panic: {}", e.what());
        code = console::kExitCannotStart;
    }
    return code;
}
