// SPDX-License-Identifier: Apache-2.0
// Runs the real window with a small test page under X11: the page calls a bound method and
// listens to an event; the probe checks what came back, finds the window by title and class,
// checks its size, saves a screenshot and quits. Exit status 0 when every check passed.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "morvik/platform/x11_windows.hpp"
#include "morvik/shell/application.hpp"

namespace morvik::shell::embedded {
std::span<const EmbeddedFile> ProbePageAssets();
}

namespace {

using namespace morvik;
using namespace std::chrono_literals;

const std::string kEchoInput = "héllo \"q\" <&>";
const std::string kEventText = "it's \"quoted\" <b>&amp;</b> \u2028 end";
const std::string kExpectedReport = R"(["it's \"quoted\" <b>&amp;</b> )" "\u2028" R"( end",42])";

const std::string kRunEnded = "<Run ended>";
std::atomic<int> failures = 0;

// The agent's window as other programs see it; nullopt when it is not listed.
std::optional<platform::WindowInfo> AgentWindow() {
    auto found = platform::FindTopLevelWindow(
        [](const platform::WindowInfo& w) { return w.title == "Morvik" && w.className == "zarvoWindow"; }, "");
    if (!found) return std::nullopt;
    return *found;
}

// Waits up to 5 s for the window's visibility to become `visible`. A window manager drops a
// withdrawn window from its client list, so a hidden window may also be absent from the list.
bool WaitVisible(bool visible) {
    for (int i = 0; i < 50; ++i) {
        auto w = AgentWindow();
        if (visible ? (w && w->visible) : (!w || !w->visible)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void Check(bool ok, const std::string& what) {
    std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

class Probe {
public:
    std::string Echo(std::string text) { return "echo:" + text; }

    void Ready(std::string echoed) {
        Check(echoed == "echo:" + kEchoInput, "bound method answer reached the page: " + echoed);
        shell::EventsEmit(context, "ping", kEventText, 42);
    }

    Result<std::string> Fails() { return fail("this call fails"); }

    void Permission(std::string answer) {
        bool expected = false;
        if (permissionAnswered.compare_exchange_strong(expected, true)) permission.set_value(answer);
    }

    void Report(std::string json) {
        bool expected = false;
        if (reported.compare_exchange_strong(expected, true)) done.set_value(json);
    }

    shell::RuntimeContext context;
    std::atomic<bool> reported = false;
    std::promise<std::string> done;
    std::atomic<bool> permissionAnswered = false;
    std::promise<std::string> permission;
};

struct ScreenshotJob {
    std::string path;
    std::promise<bool> saved;
};

// Saves the screen as PNG (on the UI thread).
gboolean SaveScreenshot(gpointer data) {
    auto* job = static_cast<ScreenshotJob*>(data);
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    bool saved = shot != nullptr && gdk_pixbuf_save(shot, job->path.c_str(), "png", nullptr, nullptr) != FALSE;
    if (shot != nullptr) g_object_unref(shot);
    job->saved.set_value(saved);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string screenshot = argc > 1 ? argv[1] : "window_probe.png";
    Probe probe;
    shell::Application* appPtr = nullptr;

    shell::AppOptions options;
    options.Title = "Morvik";
    options.Width = options.MinWidth = options.MaxWidth = 517;
    options.Height = options.MinHeight = options.MaxHeight = 620;
    options.DisableResize = true;
    options.HideWindowOnClose = true;
    options.Assets = shell::embedded::ProbePageAssets();
    options.AssetsName = "tests/shell/probe_page";
    options.OnStartup = [&probe](const shell::RuntimeContext& ctx) { probe.context = ctx; };
    options.Bind.push_back(shell::BoundObject::Of("test.Probe", &probe,
                                                  {shell::Method("Echo", &Probe::Echo), shell::Method("Ready", &Probe::Ready),
                                                   shell::Method("Fails", &Probe::Fails),
                                                   shell::Method("Report", &Probe::Report),
                                                   shell::Method("Permission", &Probe::Permission)}));
    shell::ShellSetup setup;
    setup.windowModulePath = MORVIK_SHELL_MODULE_PATH;
    shell::Application app(std::move(options), std::move(setup));
    appPtr = &app;

    std::thread checker([&] {
        auto report = probe.done.get_future();
        if (report.wait_for(60s) != std::future_status::ready) {
            Check(false, "the page reported within 60 s");
            appPtr->Quit();
            return;
        }
        const std::string got = report.get();
        if (got == kRunEnded) return;  // the window never came up; Run's error is reported below
        Check(got == kExpectedReport, "event data reached the page listener unchanged: " + got);
        auto permission = probe.permission.get_future();
        const bool answered = permission.wait_for(10s) == std::future_status::ready;
        const std::string permissionAnswer = answered ? permission.get() : "no answer within 10 s";
        Check(permissionAnswer == "denied", "a permission the page asks for is refused: " + permissionAnswer);

        // The window as other programs see it.
        Check(WaitVisible(true), "a visible window titled Morvik of class zarvoWindow");
        if (auto w = AgentWindow()) {
            Check(w->width == 517 && w->height == 620,
                  "window size 517 x 620 (got " + std::to_string(w->width) + " x " + std::to_string(w->height) + ")");
            Check(w->pid == ::getpid(), "window carries the process id");
        }
        Check(shell::Environment(probe.context).platform == "linux", "environment platform linux");
        Check(!shell::WindowIsMinimised(probe.context), "window is not minimised");

        ScreenshotJob job{screenshot, {}};
        auto saved = job.saved.get_future();
        g_idle_add(SaveScreenshot, &job);
        Check(saved.wait_for(10s) == std::future_status::ready && saved.get(), "screenshot saved to " + screenshot);

        // The close box hides the window; WindowShow brings it back.
        const auto before = AgentWindow();
        probe.context.frontend->Hide();
        Check(WaitVisible(false), "hidden window is unmapped");
        shell::WindowShow(probe.context);
        Check(WaitVisible(true), "WindowShow maps it again");
        const auto after = AgentWindow();
        Check(before && after && before->id == after->id, "the same window came back");

        appPtr->Quit();
        appPtr->Quit();  // a second call does nothing
    });

    auto result = app.Run();
    probe.Report(kRunEnded);
    checker.join();
    Check(result.has_value(), "Run returned without error" + (result ? std::string() : ": " + result.error().message()));
    std::fprintf(stderr, "%d check(s) failed\n", failures.load());
    return failures == 0 ? 0 : 1;
}
