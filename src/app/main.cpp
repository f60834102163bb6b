// SPDX-License-Identifier: Apache-2.0
// morvik: the agent with its window and tray icon.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flags.hpp"
#include "heap.hpp"
#include "morvik/bridge/frontend.hpp"
#include "morvik/core/log.hpp"
#include "morvik/core/panic.hpp"
#include "morvik/platform/instance_door.hpp"
#include "morvik/platform/process.hpp"
#include "morvik/service/facade.hpp"
#include "morvik/shell/application.hpp"
#include "morvik/shell/embedded_assets.hpp"
#include "morvik/shell/tray/agent_tray.hpp"
#include "shell_window.hpp"
#include "single_instance.hpp"
#include "version.hpp"

namespace {

using namespace morvik;

// The tray as the shell starts and closes it.
class ShellTray final : public shell::SystemTray {
public:
    explicit ShellTray(shell::tray::AgentTrayCallbacks callbacks) : tray_(std::move(callbacks)) {}
    void Start() override { tray_.Start(); }
    void Close() override { tray_.Close(); }

private:
    shell::tray::AgentTray tray_;
};

// The live tray, kept where the final handler can close it.
class TraySlot {
public:
    void Set(std::shared_ptr<ShellTray> tray) {
        const std::scoped_lock guard(lock_);
        tray_ = std::move(tray);
    }
    // Closes the tray if it is live and marks it as not live.
    void Close() {
        std::shared_ptr<ShellTray> tray;
        {
            const std::scoped_lock guard(lock_);
            tray = std::move(tray_);
        }
        if (tray) tray->Close();
    }

private:
    std::mutex lock_;
    std::shared_ptr<ShellTray> tray_;
};

TraySlot& Tray() {
    static TraySlot slot;
    return slot;
}

// Runs at the end of the program in every case, also after a failure that unwound the main
// thread (then the panic handler has logged it with its stack first).
void FinalHandler() {
    Tray().Close();
    platform::EndOwnProcesses();  // a utility run stopped a moment ago must not outlive the agent
    log::info("Program finish");
}

std::string DisplayName() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

service::InitLibStruct initBackend(const app::StartupOptions& o) {
    return service::InitLib(app::kVersionNumber, o.host, o.agentHostName, o.noSSL, o.mode);
}

shell::AppOptions MainWindowOptions(app::ShellContextSlot& slot, gui::Frontend& frontend,
                                    const std::shared_ptr<gui::Window>& window) {
    shell::AppOptions o;
    o.Title = app::kWindowTitle;
    o.Width = o.MinWidth = o.MaxWidth = 517;
    o.Height = o.MinHeight = o.MaxHeight = 620;
    o.DisableResize = true;
    o.Frameless = false;
    o.StartHidden = false;
    o.HideWindowOnClose = true;
    o.BackgroundColour = shell::Rgba{255, 255, 255, 255};
    o.Assets = shell::embedded::PageAssets();
    o.LogLevel = 2;  // debug
    o.OnStartup = [&slot, &frontend, window](const shell::RuntimeContext& ctx) {
        slot.Set(ctx);
        frontend.ZarvoInit(window);
    };
    // The context dies with the shell: the bridge's tasks must not reach it afterwards.
    o.OnShutdown = [&slot](const shell::RuntimeContext&) { slot.Clear(); };
    using gui::Frontend;
    o.Bind.push_back(shell::BoundObject::Of(
        "gui.Frontend", &frontend,
        {
            shell::Method("CancelSignPackage", &Frontend::CancelSignPackage),
            shell::Method("CheckAvcmutInstall", &Frontend::CheckAvcmutInstall),
            shell::Method("GetAgentVersion", &Frontend::GetAgentVersion),
            shell::Method("GetAgentsVersions", &Frontend::GetAgentsVersions),
            shell::Method("GetToken", &Frontend::GetToken),
            shell::Method("GetUserInform", &Frontend::GetUserInform),
            shell::Method("LoadTokenFromSave", &Frontend::LoadTokenFromSave),
            shell::Method("Logout", &Frontend::Logout),
            shell::Method("OpenUrl", &Frontend::OpenUrl),
            shell::Method("SendKeySignPackage", &Frontend::SendKeySignPackage),
            shell::Method("SkipAgentUpdate", &Frontend::SkipAgentUpdate),
            shell::Method("StartListenServer", &Frontend::StartListenServer),
            shell::Method("StartUpdateAgent", &Frontend::StartUpdateAgent),
            shell::Method("UpdateCerts", &Frontend::UpdateCerts),
        }));
    o.Linux.iconPng = std::string(shell::tray::AgentIconPng());
    return o;
}

struct Outcome {
    int exitCode = 0;
    bool started = false;  // the log exists: the final handler has something to finish
};

Outcome run(int argc, char** argv) {
    // The flags are read first, so that -h prints the help whatever runs; a start with any other
    // flags goes on to find the running agent.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = app::ParseStartupFlags(argc > 0 ? argv[0] : "morvik", args, MORVIK_SERVICE_HOST);
    if (parsed.exit && parsed.exitCode == 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return {0, false};
    }

    // 1. Another agent on this desktop: it shows its window, this process leaves without a trace.
    const std::string doorName = platform::InstanceDoorName(DisplayName());
    const VoidResult other = app::activateByTitle(app::kWindowTitle, doorName);
    if (other) return {0, false};

    // 2, 3. Version, flags, the core.
    const std::string version = app::VersionString();
    if (parsed.exit) {
        std::fputs(parsed.message.c_str(), stderr);
        return {parsed.exitCode, false};
    }
    const service::InitLibStruct back = initBackend(parsed.options);

    // 4, 5, 6. The bridge; it lives until the process ends (see main).
    auto* frontend = new gui::Frontend(back, version);
    log::info("Starting Zarvo v2 agent ver:", version);
    log::warning(other.error().message());

    // From now on a second start knocks here. Another agent that took the door a moment ago is
    // starting beside us: that one stays, this one shows it and leaves.
    static app::ShellContextSlot slot;
    std::unique_ptr<platform::InstanceDoor> door;
    if (auto opened = platform::InstanceDoor::Open(doorName, [] { slot.ShowWindow(); })) {
        door = std::move(*opened);
    } else if (opened.error().message().starts_with("another agent holds the door")) {
        log::info("Another agent is starting on this desktop; showing it instead");
        (void)platform::AskInstanceToShow(doorName, std::chrono::seconds(10));
        return {0, true};
    } else {
        log::warning("A second start cannot reach this agent:", opened.error().message());
    }

    // 7. The window. The application owns stopping: "Выход" (or a signal) first closes the door,
    // so that a second start from now on starts a new agent instead of asking this one to show,
    // then the tray; the window leaves the screen and page calls get a short grace (see Application).
    auto window = std::make_shared<app::ShellWindow>(slot);
    shell::Application application(MainWindowOptions(slot, *frontend, window), shell::DefaultShellSetup());
    application.OnQuit([&door, frontend] {
        door.reset();
        frontend->StopPageWork();
    });
    // An installed update ends this agent; the installer starts the new one.
    frontend->OnUpdateInstalled([&application] { application.Quit(); });

    // 8, 9. The tray with its one-item menu.
    auto tray = std::make_shared<ShellTray>(shell::tray::AgentTrayCallbacks{
        .showWindow = [] { slot.ShowWindow(); },
        .quit = [&application] { application.Quit(); },
    });
    application.AddTray(tray);
    Tray().Set(tray);

    // 10. The message loop, until "Выход".
    // A start that ends on an error (the runtime check's, say) says so and is no success.
    int exitCode = 0;
    if (auto result = application.Run(); !result) {
        log::error("Error:", result.error().message());
        std::fprintf(stderr, "morvik: %s\n", result.error().message().c_str());
        exitCode = 1;
    }
    frontend->OnUpdateInstalled({});  // waits for a call that runs; the application goes next
    if (const std::size_t abandoned = application.AbandonedCalls(); abandoned > 0) {
        log::warning("Page calls still running at the end, not waited for:", abandoned);
    }
    slot.Clear();
    return {exitCode, true};
}

}  // namespace

int main(int argc, char** argv) {
    app::KeepFreedMemoryReturnable();
    std::signal(SIGPIPE, SIG_IGN);
    // A failure is not caught here: left unhandled, it reaches the panic handler while the failing
    // stack still stands, so the log shows where it happened; the handler then finishes.
    core::InstallPanicHandler(FinalHandler);
    const Outcome outcome = run(argc, argv);
    if (outcome.started) FinalHandler();
    std::fflush(stdout);
    std::fflush(stderr);
    // The bridge's and the core's tasks may still wait on the service (a listening connection, a
    // login nobody finishes); nothing of theirs needs to outlive this point.
    std::_Exit(outcome.exitCode);
}
