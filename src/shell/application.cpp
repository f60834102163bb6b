#include "morvik/shell/application.hpp"

#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>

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
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "libmorvik_shell_webkit.so";
    return (self.parent_path() / "libmorvik_shell_webkit.so").string();
}

ShellSetup DefaultShellSetup() {
    ShellSetup setup;
    setup.runtimeCheck = [](Logger& logger) -> VoidResult {
        const RuntimeCheckConfig config = DefaultRuntimeCheckConfig();
        auto version = CheckWebViewRuntime(config, DefaultRuntimeCheckDeps());
        if (!version) return std::unexpected(version.error());
        if (!version->empty()) {
            logger.Debugf("WebView2 Runtime Version '{}' installed. Minimum version required: {}.", *version,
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
        tasks_.Start([this, message] {
            auto reply = dispatcher_.ProcessMessage(message, *window_);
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

Application::Application(AppOptions options, ShellSetup setup) : options_(std::move(options)), setup_(std::move(setup)) {}

Application::~Application() = default;

void Application::AddTray(std::shared_ptr<SystemTray> tray) {
    const std::scoped_lock guard(traysLock_);
    trays_.push_back(std::move(tray));
}

VoidResult Application::Run() {
    // 1. Trays first: the icon is shown before the runtime check and the window.
    {
        const std::scoped_lock guard(traysLock_);
        for (auto& tray : trays_) tray->Start();
    }

    // 3. The application core.
    options_ = MergeDefaults(std::move(options_));
    std::unique_ptr<Logger> logger = MakeLogger(options_);
    RuntimeContext context;
    context.logger = logger.get();
    context_.store(&context);

    if (setup_.runtimeCheck) {
        if (auto checked = setup_.runtimeCheck(*logger); !checked) return checked;
    }

    Bindings bindings;
    for (const BoundObject& bound : options_.Bind) {
        if (auto r = bindings.Bind(bound.typeName, static_cast<char*>(bound.object), bound.methods); !r) {
            logger->Fatal("Error during binding: " + r.error().message());
            return r;
        }
    }
    TaskGroup tasks;
    Events events(*logger, tasks);
    context.events = &events;
    Dispatcher dispatcher(*logger, bindings.Table(), events, tasks,
                          setup_.openUrl ? setup_.openUrl : Dispatcher::UrlOpener(platform::OpenUri));

    const std::string origin = setup_.scheme + "://" + setup_.host;
    auto assets = AssetServer::Create(AssetTree(options_.Assets), options_.AssetsName, origin, bindings.PageStatement(),
                                      *logger);
    if (!assets) {
        logger->Fatal(assets.error().message());
        return std::unexpected(assets.error());
    }

    WindowSettings settings{
        .title = options_.Title,
        .width = options_.Width,
        .height = options_.Height,
        .minWidth = options_.MinWidth,
        .minHeight = options_.MinHeight,
        .maxWidth = options_.MaxWidth,
        .maxHeight = options_.MaxHeight,
        .disableResize = options_.DisableResize,
        .fullscreen = options_.Fullscreen,
        .frameless = options_.Frameless,
        .startHidden = options_.StartHidden,
        .hideWindowOnClose = options_.HideWindowOnClose,
        .alwaysOnTop = options_.AlwaysOnTop,
        .background = *options_.BackgroundColour,
        .scheme = setup_.scheme,
        .host = setup_.host,
        .iconPng = options_.Linux.iconPng,
        .userAgentProduct = "Morvik",
        .debug = false,
    };
    Host host(options_, setup_, *logger, dispatcher, tasks, context);
    const std::string modulePath = setup_.windowModulePath.empty() ? DefaultWindowModulePath() : setup_.windowModulePath;
    auto window = LoadWindow(modulePath, settings, host);
    if (!window) {
        logger->Error(window.error().message());
        return std::unexpected(window.error());
    }
    host.SetWindow(window->get(), assets->get());
    events.AddFrontend(window->get());
    context.frontend = window->get();
    frontend_.store(window->get());

    // 4. Interrupt and terminate quit cleanly.
    const auto onSignal = +[](gpointer self) -> gboolean {
        std::fputs("Ctrl+C detected. Shutting down...\n", stderr);
        static_cast<Application*>(self)->Quit();
        return G_SOURCE_CONTINUE;
    };
    const guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
    running_.store(true);

    // 5. The window and its event loop.
    VoidResult result;
    if (!quitDone_.load()) result = (*window)->Run();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (options_.OnShutdown) options_.OnShutdown(context);

    // 6.
    Quit();
    frontend_.store(nullptr);
    context_.store(nullptr);
    // Calls still running reach the window through its queue; let them end before it goes away.
    tasks.WaitIdle();
    return result;
}

void Application::Quit() {
    if (quitDone_.load()) return;
    if (options_.OnBeforeClose) {
        const RuntimeContext* context = context_.load();
        if (context != nullptr && options_.OnBeforeClose(*context)) return;  // the callback cancelled
    }
    if (quitDone_.exchange(true)) return;  // only the first call acts
    {
        const std::scoped_lock guard(traysLock_);
        for (auto& tray : trays_) tray->Close();
        trays_.clear();
    }
    if (WindowFrontend* window = frontend_.load()) window->Quit();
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
