// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/application.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "morvik/core/secret.hpp"
#include "morvik/platform/open_uri.hpp"
#include "morvik/shell/page_scripts.hpp"
#include "morvik/shell/runtime_check.hpp"

namespace morvik::shell {

namespace {

std::unique_ptr<Logger> MakeLogger(const AppOptions& o) {
    const auto level = static_cast<LogLevel>(std::clamp(o.LogLevelProduction, 1, 5));
    if (o.LogOutput) {
        std::shared_ptr<Logger> target = o.LogOutput;
        return std::make_unique<Logger>(level, [target](std::string_view line) { target->Print(line); });
    }
    return std::make_unique<Logger>(level);
}

Result<std::unique_ptr<WindowFrontend>> LoadWindow(const std::string& path, const WindowSettings& settings,
                                                   WindowHost& host) {
    // Never closed: GTK and WebKit stay loaded for the life of the process once started.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return fail(fmt::format("cannot load the window module {}: {}", path, why != nullptr ? why : "unknown error"));
    }
    auto version = reinterpret_cast<MorvikWindowModuleVersionFn>(::dlsym(handle, kWindowModuleVersionSymbol));
    auto create = reinterpret_cast<MorvikCreateWindowFn>(::dlsym(handle, kWindowModuleCreateSymbol));
    if (version == nullptr || create == nullptr) return fail("the window module " + path + " is not a Morvik window module");
    if (version() != kWindowModuleVersion) {
        return fail(fmt::format("the window module {} has version {}, this program needs {}", path, version(),
                                kWindowModuleVersion));
    }
    std::unique_ptr<WindowFrontend> window(create(&settings, &host));
    if (!window) return fail("the window module could not make a window");
    return window;
}

}  // namespace

std::string DefaultWindowModulePath() {
    if (const char* env = std::getenv("MORVIK_SHELL_MODULE"); env != nullptr && *env != '\0') return env;
    // The file name alone: the loader looks for it on the program's run path, which the build sets
    // to the program's own folder and the installation rewrites to the installed module folder, so
    // an installed agent never reaches into a build tree.
    return "libmorvik_shell_webkit.so";
}

ShellSetup DefaultShellSetup() {
    ShellSetup setup;
    setup.runtimeCheck = [](Logger& logger) -> VoidResult {
        const RuntimeCheckConfig config = DefaultRuntimeCheckConfig();
        auto version = CheckWebViewRuntime(config, DefaultRuntimeCheckDeps());
        if (!version) return std::unexpected(version.error());
        if (!version->empty()) {
            logger.Debugf("WebKitGTK version '{}' installed. Minimum version required: {}.", *version,
                          config.minimumVersion);
        }
        return {};
    };
    return setup;
}

// The shell side of the window: serves assets, routes page messages, runs the lifecycle callbacks.
class Application::Host : public WindowHost {
public:
    Host(const AppOptions& options, const ShellSetup& setup, Logger& logger, Dispatcher& dispatcher, TaskGroup& tasks,
         RuntimeContext& context)
        : options_(options), setup_(setup), logger_(logger), dispatcher_(dispatcher), tasks_(tasks), context_(context) {}

    void SetWindow(WindowFrontend* window, AssetServer* assets) {
        window_ = window;
        assets_ = assets;
    }

    std::optional<AssetResponse> ServeAsset(const AssetRequest& request) override { return assets_->Serve(request); }

    void PageMessage(const std::string& message) override {
        if (message == "runtime:ready") {
            window_->ExecJS(DragPropertiesScript(options_.CSSDragProperty, options_.CSSDragValue));
            return;
        }
        if (message == "drag") {
            if (!window_->IsFullscreen()) window_->StartDrag();
            return;
        }
        if (message.starts_with("resize:")) return;  // only frameless windows are resized from the page
        // The task's copy may carry the key password: it is wiped once the call is made.
        tasks_.Start([this, message = std::string(message)]() mutable {
            auto reply = dispatcher_.ProcessMessage(message, *window_);
            core::Wipe(message);
            if (!reply) {
                logger_.Error(reply.error().message());
                return;
            }
            if (reply->empty()) return;
            if (reply->front() == 'c') {
                window_->DeliverCallback(reply->substr(1));
            } else {
                logger_.Infof("Unknown message returned from dispatcher: {}", *reply);
            }
        });
    }

    void PageLoaded(bool /*first*/) override {
        if (options_.OnDomReady) tasks_.Start([this] { options_.OnDomReady(context_); });
    }

    void WindowCreated() override {
        if (options_.OnStartup) tasks_.Start([this] { options_.OnStartup(context_); });
    }

    void OpenExternal(const std::string& url) override {
        if (!url.starts_with("http://") && !url.starts_with("https://")) {
            logger_.Errorf("Refusing to open a link that is not http or https: {}", url);
            return;
        }
        tasks_.Start([this, url] {
            auto r = setup_.openUrl ? setup_.openUrl(url) : platform::OpenUri(url);
            if (!r) logger_.Errorf("Unable to open {}: {}", url, r.error().message());
        });
    }

    void LogError(const std::string& text) override { logger_.Error(text); }

private:
    const AppOptions& options_;
    const ShellSetup& setup_;
    Logger& logger_;
    Dispatcher& dispatcher_;
    TaskGroup& tasks_;
    RuntimeContext& context_;
    WindowFrontend* window_ = nullptr;
    AssetServer* assets_ = nullptr;
};

// Everything a running shell is made of. Page calls still running when stopping stops waiting for
// them use it from their own threads: it is then left alive for the rest of the process.
struct Application::Core {
    // Copies of the application's: what the page calls read must not depend on the application.
    AppOptions options;
    ShellSetup setup;
    std::unique_ptr<Logger> logger;
    RuntimeContext context;
    Bindings bindings;
    TaskGroup tasks;
    std::unique_ptr<Events> events;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<AssetServer> assets;
    std::unique_ptr<Host> host;
    std::unique_ptr<WindowFrontend> window;
};

Application::Application(AppOptions options, ShellSetup setup) : options_(std::move(options)), setup_(std::move(setup)) {}

Application::~Application() = default;

void Application::AddTray(std::shared_ptr<SystemTray> tray) {
    const std::scoped_lock guard(lock_);
    trays_.push_back(std::move(tray));
}

void Application::OnQuit(std::function<void()> step) {
    const std::scoped_lock guard(lock_);
    quitSteps_.push_back(std::move(step));
}

bool Application::Running() const {
    const std::scoped_lock guard(lock_);
    return stage_ == Stage::Running;
}

std::size_t Application::AbandonedCalls() const {
    const std::scoped_lock guard(lock_);
    return abandoned_;
}

VoidResult Application::Run() {
    // 1. Trays first: the icon is shown before the runtime check and the window.
    {
        const std::scoped_lock guard(lock_);
        for (auto& tray : trays_) tray->Start();
    }

    // 3. The application core.
    auto core = std::make_unique<Core>();
    core->options = MergeDefaults(options_);
    core->setup = setup_;
    const AppOptions& options = core->options;
    const ShellSetup& setup = core->setup;
    core->logger = MakeLogger(options);
    Logger& logger = *core->logger;
    core->context.logger = &logger;

    if (setup.runtimeCheck) {
        if (auto checked = setup.runtimeCheck(logger); !checked) return checked;
    }

    for (const BoundObject& bound : options.Bind) {
        if (auto r = core->bindings.Bind(bound.typeName, static_cast<char*>(bound.object), bound.methods); !r) {
            logger.Fatal("Error during binding: " + r.error().message());
            return r;
        }
    }
    core->events = std::make_unique<Events>(logger, core->tasks);
    core->context.events = core->events.get();
    core->dispatcher =
        std::make_unique<Dispatcher>(logger, core->bindings.Table(), *core->events, core->tasks,
                                     setup.openUrl ? setup.openUrl : Dispatcher::UrlOpener(platform::OpenUri));

    const std::string origin = setup.scheme + "://" + setup.host;
    auto assets = AssetServer::Create(AssetTree(options.Assets), options.AssetsName, origin,
                                      core->bindings.PageStatement(), logger);
    if (!assets) {
        logger.Fatal(assets.error().message());
        return std::unexpected(assets.error());
    }
    core->assets = std::move(*assets);

    WindowSettings settings{
        .title = options.Title,
        .width = options.Width,
        .height = options.Height,
        .minWidth = options.MinWidth,
        .minHeight = options.MinHeight,
        .maxWidth = options.MaxWidth,
        .maxHeight = options.MaxHeight,
        .disableResize = options.DisableResize,
        .fullscreen = options.Fullscreen,
        .frameless = options.Frameless,
        .startHidden = options.StartHidden,
        .hideWindowOnClose = options.HideWindowOnClose,
        .alwaysOnTop = options.AlwaysOnTop,
        .background = *options.BackgroundColour,
        .scheme = setup.scheme,
        .host = setup.host,
        .iconPng = options.Linux.iconPng,
        .userAgentProduct = "Morvik",
        .debug = false,
    };
    core->host = std::make_unique<Host>(options, setup, logger, *core->dispatcher, core->tasks, core->context);
    const std::string modulePath = setup.windowModulePath.empty() ? DefaultWindowModulePath() : setup.windowModulePath;
    auto window = LoadWindow(modulePath, settings, *core->host);
    if (!window) {
        logger.Error(window.error().message());
        return std::unexpected(window.error());
    }
    core->window = std::move(*window);
    WindowFrontend* frontend = core->window.get();
    core->host->SetWindow(frontend, core->assets.get());
    core->events->AddFrontend(frontend);
    core->context.frontend = frontend;

    // 4. Interrupt and terminate quit cleanly.
    const auto onSignal = +[](gpointer self) -> gboolean {
        std::fputs("Ctrl+C detected. Shutting down...\n", stderr);
        static_cast<Application*>(self)->Quit();
        return G_SOURCE_CONTINUE;
    };
    const guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
    bool quitting = false;
    {
        const std::scoped_lock guard(lock_);
        frontend_ = frontend;
        context_ = &core->context;
        quitting = stage_ != Stage::Created;
        if (!quitting) stage_ = Stage::Running;
    }

    // 5. The window and its event loop, until Quit; the window is off the screen when it returns.
    VoidResult result;
    if (!quitting) result = frontend->Run();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (options.OnShutdown) options.OnShutdown(core->context);

    // 6. Stopping: nothing reaches the window or the context any more, no page call is taken, and
    // those running get a short grace.
    Quit();
    {
        const std::scoped_lock guard(lock_);
        frontend_ = nullptr;
        context_ = nullptr;
    }
    core->tasks.Close();
    const bool idle = core->tasks.WaitIdleFor(kPageCallGrace);
    const std::size_t abandoned = idle ? 0 : core->tasks.Running();
    {
        const std::scoped_lock guard(lock_);
        stage_ = Stage::Stopped;
        abandoned_ = abandoned;
    }
    // Left alive on purpose: the abandoned calls' threads still use it, and the process ends soon.
    if (!idle) (void)core.release();
    return result;
}

void Application::Quit() {
    const RuntimeContext* context = nullptr;
    {
        const std::scoped_lock guard(lock_);
        if (stage_ == Stage::Stopping || stage_ == Stage::Stopped) return;
        context = context_;
    }
    // Asked outside the lock: the callback may call back into the application.
    if (options_.OnBeforeClose && context != nullptr && options_.OnBeforeClose(*context)) return;  // cancelled
    std::vector<std::function<void()>> steps;
    std::vector<std::shared_ptr<SystemTray>> trays;
    {
        const std::scoped_lock guard(lock_);
        if (stage_ == Stage::Stopping || stage_ == Stage::Stopped) return;  // only the first call acts
        stage_ = Stage::Stopping;
        steps.swap(quitSteps_);
        trays.swap(trays_);
    }
    for (auto& step : steps) step();
    for (auto& tray : trays) tray->Close();
    // Under the lock: Run lets go of the window (and may destroy it) only after clearing frontend_
    // under the same lock, so a Quit from another thread never reaches a window that is gone. The
    // window's Quit only posts to its loop and never calls back here.
    const std::scoped_lock guard(lock_);
    if (frontend_ != nullptr) frontend_->Quit();
}

void WindowShow(const RuntimeContext& ctx) {
    if (ctx.frontend != nullptr) ctx.frontend->Show();
}

void WindowUnminimise(const RuntimeContext& ctx) {
    if (ctx.frontend != nullptr) ctx.frontend->UnMinimise();
}

bool WindowIsMinimised(const RuntimeContext& ctx) { return ctx.frontend != nullptr && ctx.frontend->IsMinimised(); }

EnvironmentInfo Environment(const RuntimeContext&) { return CurrentEnvironment(); }

}  // namespace morvik::shell
