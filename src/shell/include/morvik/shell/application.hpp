// SPDX-License-Identifier: Apache-2.0
#pragma once

// The desktop shell's application object: starts the trays, checks the web-view runtime, builds
// the bindings, event hub and dispatcher, loads the window module and runs the window on the
// calling (main) thread until Quit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "morvik/error.hpp"
#include "morvik/shell/dispatcher.hpp"
#include "morvik/shell/events.hpp"
#include "morvik/shell/options.hpp"
#include "morvik/shell/window_module.hpp"

namespace morvik::shell {

// A notification-area icon. It lives on the UI thread's GTK loop between Start and Close: its
// callbacks run there, and Close may be called from any thread.
class SystemTray {
public:
    virtual ~SystemTray() = default;
    virtual void Start() = 0;
    virtual void Close() = 0;
};

// What the shell hands to start-up and lifecycle callbacks, and what runtime operations take.
struct RuntimeContext {
    PageFrontend* frontend = nullptr;
    Events* events = nullptr;
    Logger* logger = nullptr;
    bool debug = false;
    bool obfuscated = false;
    std::string buildtype = "production";
};

// Start-up hooks that differ between the program and its tests.
struct ShellSetup {
    // The window module; empty: MORVIK_SHELL_MODULE, else libmorvik_shell_webkit.so on the
    // program's run path (beside it in the build tree, lib/morvik/ once installed).
    std::string windowModulePath;
    // The web-view runtime check; an error ends start-up before any window exists. Unset: none.
    std::function<VoidResult(Logger& logger)> runtimeCheck;
    // Opens links outside the page (default: the desktop's handler through the platform layer).
    Dispatcher::UrlOpener openUrl;
    // Origin of the start address.
    std::string scheme = "zarvo";
    std::string host = "zarvo.localhost";
};

// The one owner of the shell's lifecycle: created → running (Run) → stopping (Quit) → stopped (Run
// has returned). Stopping is ordered, whoever asks for it: first what lets the outside reach the
// program (the steps given to OnQuit, then the trays) closes, then the window leaves the screen and
// its loop ends, then page calls are no longer taken and those still running get a short grace;
// any left after it are abandoned (see AbandonedCalls). Quitting therefore never waits on a page
// call, however long the call waits on a service.
class Application {
public:
    // How long stopping waits for page calls still running.
    static constexpr std::chrono::milliseconds kPageCallGrace{1000};

    explicit Application(AppOptions options, ShellSetup setup = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void AddTray(std::shared_ptr<SystemTray> tray);
    // A step that runs first when the application quits, on the quitting thread, before the trays
    // close: the program closes here whatever else lets the outside reach it.
    void OnQuit(std::function<void()> step);

    // Blocks the main thread until the user quits; the first start-up error, or none.
    VoidResult Run();
    // Starts stopping (see above) and asks the window to quit. Any thread, any number of times:
    // only the first call acts.
    void Quit();

    [[nodiscard]] bool Running() const;
    // Page calls still running when Run stopped waiting for them: their threads are left to the
    // end of the process, with everything they use. Zero after a clean stop.
    [[nodiscard]] std::size_t AbandonedCalls() const;

private:
    class Host;
    struct Core;
    enum class Stage { Created, Running, Stopping, Stopped };

    AppOptions options_;
    ShellSetup setup_;
    mutable std::mutex lock_;  // guards everything below
    Stage stage_ = Stage::Created;
    std::vector<std::function<void()>> quitSteps_;
    std::vector<std::shared_ptr<SystemTray>> trays_;
    WindowFrontend* frontend_ = nullptr;
    const RuntimeContext* context_ = nullptr;
    std::size_t abandoned_ = 0;
};

// The default window module path (see ShellSetup::windowModulePath).
std::string DefaultWindowModulePath();

// The program's set-up: the default module path and the web-view runtime check with the build's
// settings, GTK dialogs and real downloads.
ShellSetup DefaultShellSetup();

// Runtime operations, called by the agent with the context it received at start-up.
void WindowShow(const RuntimeContext& ctx);
void WindowUnminimise(const RuntimeContext& ctx);
bool WindowIsMinimised(const RuntimeContext& ctx);
EnvironmentInfo Environment(const RuntimeContext& ctx);

namespace detail {
template <class T>
boost::json::value ToJsonValue(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return boost::json::value(boost::json::string(std::string_view(value)));
    } else {
        auto text = morvik::shell::detail::EncodeJson(value);
        return text ? boost::json::parse(*text) : boost::json::value(nullptr);
    }
}
}  // namespace detail

// Hands an event to the event hub: back-end listeners, then the page. Never waits for the page.
template <class... Data>
void EventsEmit(const RuntimeContext& ctx, std::string_view name, const Data&... data) {
    if (ctx.events == nullptr) return;
    boost::json::array values;
    (values.push_back(detail::ToJsonValue(data)), ...);
    ctx.events->Emit(name, values);
}

}  // namespace morvik::shell
