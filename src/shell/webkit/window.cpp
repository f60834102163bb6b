// SPDX-License-Identifier: Apache-2.0
// The main window on GTK 3 with a WebKitGTK 4.1 web view. Built as a module that the shell loads
// at run time; everything here runs on the UI thread except the PageFrontend operations, which
// hand their work to it through the UI queue.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "morvik/shell/page_scripts.hpp"
#include "morvik/shell/ui_queue.hpp"
#include "morvik/shell/window_module.hpp"

namespace morvik::shell {
namespace {

std::string OriginOf(std::string_view uri) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return {};
    std::string origin = parsed->scheme();
    origin += "://";
    origin += parsed->encoded_host_and_port();
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

class GtkWindowFrontend final : public WindowFrontend {
public:
    // The constructing thread becomes the UI thread for good: queue_ takes its id and Drain aborts
    // on another, so Run belongs on the same thread. Members are initialised in the order of their
    // declaration, which is why settings_, origin_ and startUrl_ must stay in that order. origin_
    // is compared with the lower-case result of OriginOf, so the scheme and host must be given in
    // lower case.
    GtkWindowFrontend(WindowSettings settings, WindowHost& host)
        : settings_(std::move(settings)),
          host_(host),
          origin_(settings_.scheme + "://" + settings_.host),
          startUrl_(origin_ + "/"),
          queue_(
              [this] {
                  // The queue calls this only for the first work after a drain, so one idle source
                  // serves however many items join the batch. The id is kept for the destructor.
                  pendingWake_.store(g_idle_add_full(G_PRIORITY_DEFAULT, &GtkWindowFrontend::DrainQueue, this, nullptr));
              },
              std::this_thread::get_id()) {}

    ~GtkWindowFrontend() override {
        if (trayHostWatch_ != 0) g_bus_unwatch_name(trayHostWatch_);
        // A wake-up still pending must not reach a window that is gone.
        if (guint id = pendingWake_.exchange(0); id != 0) {
            if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
        }
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    VoidResult Run() override {
        g_set_prgname(kWindowClass);
        if (gtk_init_check(nullptr, nullptr) == FALSE) return fail("cannot start GTK: no display");
        gdk_set_program_class(kWindowClass);
        if (auto made = MakeWindow(); !made) return made;
        // Whether a tray host is there to show the window again decides what closing it does.
        trayHostWatch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          &GtkWindowFrontend::OnTrayHostAppeared, &GtkWindowFrontend::OnTrayHostVanished,
                                          this, nullptr);
        host_.WindowCreated();
        webkit_web_view_load_uri(view_, startUrl_.c_str());
        gtk_main();
        // Off the screen at once, before the program finishes its stopping.
        gtk_widget_hide(window_);
        gdk_display_flush(gtk_widget_get_display(window_));
        // Work queued before the loop ended still runs; work and queries after it fail at once.
        queue_.Close();
        queue_.Drain();
        return {};
    }

    // ---- page front end ------------------------------------------------------------------------

    void NotifyEvent(const std::string& eventJson) override { ExecJS(EventScript(eventJson)); }
    void DeliverCallback(const std::string& answerJson) override { ExecJS(CallbackScript(answerJson)); }

    // Uses Post even on the UI thread, so scripts reach the page in the order in which they were
    // queued. The script is copied into the work because the caller's string may be gone when it
    // runs. No callback is given, so its result and any script error are dropped.
    void ExecJS(const std::string& script) override {
        queue_.Post([this, script] {
            if (view_ == nullptr) return;
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    void Quit() override {
        // Posted rather than invoked, so that work queued earlier runs first and a call made
        // before gtk_main, such as from WindowCreated, takes effect once the loop is running.
        queue_.Post([] { gtk_main_quit(); });
    }

    // The first call has to show the web view as well as the window, hence FirstShow; later calls
    // need only the window. A call made before the page has loaded sets hasBeenShown_, and
    // OnLoadChanged then does not show the window again.
    void Show() override {
        queue_.Invoke([this] {
            if (!hasBeenShown_) {
                FirstShow();
            } else {
                gtk_widget_show(window_);
                if (minimised_) gtk_window_deiconify(GTK_WINDOW(window_));
            }
            Present();
        });
    }

    void Hide() override {
        queue_.Invoke([this] { gtk_widget_hide(window_); });
    }

    void Reload() override {
        queue_.Invoke([this] { webkit_web_view_reload(view_); });
    }
    void SetTheme(Theme theme) override {
        queue_.Invoke([theme] {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == Theme::Dark, nullptr);
        });
    }
    void Center() override {
        // Unlike GTK_WIN_POS_CENTER in MakeWindow, this value also makes GTK keep the window
        // centred when its size changes.
        queue_.Invoke([this] { gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ALWAYS); });
    }
    void SetTitle(const std::string& title) override {
        queue_.Invoke([this, title] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
    }
    void Fullscreen(bool on) override {
        queue_.Invoke([this, on] {
            if (on) {
                gtk_window_fullscreen(GTK_WINDOW(window_));
            } else {
                gtk_window_unfullscreen(GTK_WINDOW(window_));
            }
        });
    }
    void SetSize(int width, int height) override {
        queue_.Invoke([this, width, height] { gtk_window_resize(GTK_WINDOW(window_), width, height); });
    }
    // The limits are stored in settings_ because ApplySizeHints rebuilds all hints from there;
    // setting only the maximum would otherwise drop the minimum. Zero for both sides lifts the
    // limit. For a window with disableResize the values are stored but not applied.
    void SetMaxSize(int width, int height) override {
        queue_.Invoke([this, width, height] {
            settings_.maxWidth = width;
            settings_.maxHeight = height;
            ApplySizeHints();
        });
    }
    void SetMinSize(int width, int height) override {
        queue_.Invoke([this, width, height] {
            settings_.minWidth = width;
            settings_.minHeight = height;
            ApplySizeHints();
        });
    }
    void SetAlwaysOnTop(bool on) override {
        queue_.Invoke([this, on] { gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE); });
    }
    void SetPosition(int x, int y) override {
        queue_.Invoke([this, x, y] { gtk_window_move(GTK_WINDOW(window_), x, y); });
    }
    void Maximise() override {
        queue_.Invoke([this] { gtk_window_maximize(GTK_WINDOW(window_)); });
    }
    void ToggleMaximise() override {
        queue_.Invoke([this] {
            // Read when the work runs, not when it is queued. The flag follows the window-state
            // events, so it shows what the window manager has reported.
            if (maximised_) {
                gtk_window_unmaximize(GTK_WINDOW(window_));
            } else {
                gtk_window_maximize(GTK_WINDOW(window_));
            }
        });
    }
    void UnMaximise() override {
        queue_.Invoke([this] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
    }
    void Minimise() override {
        queue_.Invoke([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
    }
    void UnMinimise() override {
        queue_.Invoke([this] {
            gtk_window_deiconify(GTK_WINDOW(window_));
            gtk_window_present(GTK_WINDOW(window_));
        });
    }
    void SetBackgroundColour(Rgba c) override {
        queue_.Invoke([this, c] {
            settings_.background = c;
            ApplyBackground();
        });
    }

    WindowPoint GetPosition() override {
        return OnUi<WindowPoint>([this] {
            WindowPoint p;
            gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
            return p;
        });
    }
    WindowPoint GetSize() override {
        return OnUi<WindowPoint>([this] {
            WindowPoint s;
            gtk_window_get_size(GTK_WINDOW(window_), &s.x, &s.y);
            return s;
        });
    }
    // These four read atomics that OnWindowState keeps up to date, so they answer on the calling
    // thread without waiting for the UI thread. A change just requested shows only after its event
    // has arrived.
    bool IsNormal() override { return !minimised_ && !maximised_ && !fullscreen_; }
    bool IsMaximised() override { return maximised_; }
    bool IsMinimised() override { return minimised_; }
    bool IsFullscreen() override { return fullscreen_; }

    // Lists the monitors as a JSON array, for example
    // [{"isCurrent":true,"isPrimary":true,"width":1920,"height":1080}]. Sizes are in application
    // pixels, so a 3840 pixel wide monitor at scale 2 reports 1920. The GdkWindow it needs exists
    // even before the first show, because MakeWindow realises the window.
    std::string ScreensJson() override {
        return OnUi<std::string>([this] {
            GdkDisplay* display = gtk_widget_get_display(window_);
            GdkMonitor* current = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window_));
            std::string out = "[";
            const int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                GdkRectangle r{};
                gdk_monitor_get_geometry(m, &r);
                if (i > 0) out += ',';
                // Doubled braces print as single ones. The comparison with FALSE turns the
                // gboolean, an int, into a bool, so that it prints as true or false and not as a
                // number.
                out += fmt::format(R"({{"isCurrent":{},"isPrimary":{},"width":{},"height":{}}})", m == current,
                                   gdk_monitor_is_primary(m) != FALSE, r.width, r.height);
            }
            return out + "]";
        });
    }

    void StartDrag() override {
        queue_.Invoke([this] {
            // A time of zero means no button press has been seen yet, so there is nothing to start
            // a drag from.
            if (lastPress_.time == 0) return;
            gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(lastPress_.button),
                                       static_cast<int>(lastPress_.x), static_cast<int>(lastPress_.y), lastPress_.time);
            // ExecJS posts even from here, so the flag is cleared in the next batch, after the
            // drag request.
            ExecJS("zarvo.flags.shouldDrag = false;");
        });
    }

private:
    // The last button press in the web view, with x and y in root window coordinates, as
    // gtk_window_begin_move_drag expects together with the button and time.
    struct Press {
        guint button = 0;
        double x = 0, y = 0;
        guint32 time = 0;
    };

    // A value computed on the UI thread; other threads wait for it.
    // A query the queue no longer takes (the loop has ended) gets the empty value at once; one it
    // took is answered by the loop or by the last drain after it.
    template <class T, class Fn>
    T OnUi(Fn fn) {
        // Waiting here would deadlock: the UI thread would block on work that only it can run.
        if (queue_.OnUiThread()) return fn();
        std::promise<T> result;
        auto future = result.get_future();
        // Capturing by reference works because this frame stays alive, blocked in get, until the
        // value is set. When Post refuses the work, the lambda is not run at all.
        if (!queue_.Post([&] { result.set_value(fn()); })) return T{};
        return future.get();
    }

    static gboolean DrainQueue(gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        // Cleared before the drain because work in the batch can post more, which stores the id of
        // a new idle source. Clearing it afterwards would wipe that id, and the destructor could
        // not find the source.
        self->pendingWake_.store(0);
        self->queue_.Drain();
        return G_SOURCE_REMOVE;
    }

    // Builds the window without showing it; that is left to OnLoadChanged or Show. The order
    // matters: the scheme and the message handler must be in place before the view that uses them,
    // and the view must exist before ApplyBackground and ApplySizeHints touch it. On failure
    // window_ stays set and the destructor destroys it.
    VoidResult MakeWindow() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
        if (settings_.frameless) gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        if (settings_.alwaysOnTop) gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        SetIcon();

        WebKitWebContext* context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context, settings_.scheme.c_str(), &GtkWindowFrontend::OnSchemeRequest,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Pages of a secure scheme are not treated as insecure content, and the CORS entry below
        // lets the scheme be the target of cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, settings_.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.scheme.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Connected before the handler is registered, so no early message is missed. The part
        // after the colons must match the name registered below.
        g_signal_connect(content, "script-message-received::external", G_CALLBACK(&GtkWindowFrontend::OnScriptMessage),
                         this);
        if (webkit_user_content_manager_register_script_message_handler(content, "external") == FALSE) {
            return fail("cannot register the page message handler");
        }

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
        // The view holds its own references to both objects, so the ones from creating them are
        // given up.
        g_object_unref(context);
        g_object_unref(content);
        if (view_ == nullptr) return fail("Error creating the web view");

        WebKitSettings* web = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(web, settings_.debug ? TRUE : FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(web, FALSE);
        webkit_settings_set_user_agent_with_application_details(web, settings_.userAgentProduct.c_str(), nullptr);
        ApplyBackground();

        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowFrontend::OnLoadChanged), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowFrontend::OnDecidePolicy), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkWindowFrontend::OnContextMenu), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkWindowFrontend::OnPermission), this);
        g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowFrontend::OnButtonPress), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWindowFrontend::OnWebProcessTerminated), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowFrontend::OnDelete), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowFrontend::OnWindowState), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowFrontend::OnFocusIn), this);

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        ApplySizeHints();
        if (settings_.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
        // Creates the GdkWindow without putting the window on the screen; the calls below and
        // ScreensJson need it.
        gtk_widget_realize(window_);
        if (settings_.disableResize) {
            // No resize border and no maximise box: only move, minimise and close are offered.
            GdkWindow* gdk = gtk_widget_get_window(window_);
            gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
            gdk_window_set_decorations(
                gdk, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
        }
        return {};
    }

    // An image that cannot be decoded is no error: the window just goes without its own icon. The
    // pixbuf belongs to the loader, and the window takes its own reference before the loader is
    // released.
    void SetIcon() {
        if (settings_.iconPng.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(settings_.iconPng.data()),
                                    settings_.iconPng.size(), nullptr) != FALSE &&
            gdk_pixbuf_loader_close(loader, nullptr) != FALSE) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(GTK_WINDOW(window_), icon);
        }
        g_object_unref(loader);
    }

    // A fixed-size window: without a resize border or maximise box, its size pinned by the window
    // manager's size hints.
    void ApplySizeHints() {
        GdkGeometry hints{};
        int mask = 0;
        // The fixed size is requested on the web view, and a window that is not resizable shrinks
        // to what its content asks for. Minimum and maximum do not matter then, so the hints are
        // skipped.
        if (settings_.disableResize) {
            gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
            gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.width, settings_.height);
            return;
        }
        if (settings_.minWidth > 0 || settings_.minHeight > 0) {
            hints.min_width = settings_.minWidth;
            hints.min_height = settings_.minHeight;
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (settings_.maxWidth > 0 || settings_.maxHeight > 0) {
            // One side may be limited alone. GTK needs both values, so the open side gets 32767: a
            // maximum of 1200 by 0 becomes 1200 by 32767.
            hints.max_width = settings_.maxWidth > 0 ? settings_.maxWidth : G_MAXINT16;
            hints.max_height = settings_.maxHeight > 0 ? settings_.maxHeight : G_MAXINT16;
            mask |= GDK_HINT_MAX_SIZE;
        }
        // Called even with an empty mask, which removes limits set earlier.
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, static_cast<GdkWindowHints>(mask));
    }

    void ApplyBackground() {
        const Rgba c = settings_.background;
        // The web view is opaque unless the colour is fully transparent.
        const double alpha = c.a == 0 ? 0.0 : 1.0;
        // Channels go from 0..255 to 0..1. For example, 255, 128, 0 with alpha 128 gives 1.0,
        // 0.502, 0.0 and alpha 1.0, since partial transparency counts as opaque.
        const GdkRGBA colour{c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha};
        webkit_web_view_set_background_color(view_, &colour);
    }

    void FirstShow() {
        // Set here for both callers, Show and OnLoadChanged, so that whichever comes first does
        // the first show.
        hasBeenShown_ = true;
        gtk_widget_show_all(window_);
    }

    void Present() {
        gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    // ---- signal handlers (UI thread) ------------------------------------------------------------

    static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkWindowFrontend*>(self)->Serve(request);
    }

    // Answers a request for the shell's own scheme with what the host returns for it. This runs on
    // the UI thread, so the window does not react while ServeAsset works.
    void Serve(WebKitURISchemeRequest* request) {
        AssetRequest asset;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        asset.method = method != nullptr ? method : "GET";
        asset.uri = webkit_uri_scheme_request_get_uri(request);
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer list) {
                    static_cast<HeaderList*>(list)->emplace_back(name, value);
                },
                &asset.headers);
        }
        std::optional<AssetResponse> response = host_.ServeAsset(asset);
        // No response from the host means the asset is not served. The request must still be
        // finished, here with an error, or the page would go on waiting for it.
        if (!response) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served: %s", asset.uri.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The body moves to a heap string that the GBytes points into, which avoids copying a
        // large asset. The string is deleted when the last reference to the bytes goes, which can
        // be long after this method returns, while WebKit is still reading the stream.
        auto* body = new std::string(std::move(response->body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        const std::string& reason = response->reason;
        // With a null reason WebKit fills in the usual phrase for a known status, such as "Not
        // Found" for 404.
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response->status),
                                              reason.empty() ? nullptr : reason.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response->headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                webkit_uri_scheme_response_set_content_type(reply, value.c_str());
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, reply);
        // These drop only the references made here; the request and the stream hold their own for
        // as long as they need them.
        g_object_unref(reply);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        // Only the start address's page may talk to the shell.
        const char* uri = webkit_web_view_get_uri(self->view_);
        if (uri == nullptr || OriginOf(uri) != self->origin_) {
            self->host_.LogError(fmt::format("Refused a page message from {}", uri != nullptr ? uri : "an unknown page"));
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Messages are expected as strings; anything else is dropped without a log entry.
        if (!jsc_value_is_string(value)) return;
        // A message may carry the key password: both copies made here are overwritten once used.
        gchar* text = jsc_value_to_string(value);
        std::string message(text);
        // Unlike memset, explicit_bzero is not optimised away when the buffer is freed right
        // after. It must run before g_free, while the memory still belongs to us.
        explicit_bzero(text, message.size());
        g_free(text);
        self->host_.PageMessage(message);
        // Growing to the capacity does not reallocate, so the wipe below covers the whole buffer
        // and not just the current length.
        message.resize(message.capacity());
        explicit_bzero(message.data(), message.size());
    }

    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<GtkWindowFrontend*>(data);
        if (self->showingFailure_) return;  // the failure's own page is not the agent's page
        const bool first = !self->started_;
        self->started_ = true;
        self->host_.PageLoaded(first);
        if (first && !self->settings_.startHidden && !self->hasBeenShown_) {
            self->FirstShow();
            self->Present();
        }
    }

    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        // The cast below is valid only for these two types. Response decisions are of another
        // class and are left to WebKit.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(request);
        // Blank and srcdoc frames have no host, so the origin test below would turn them away and
        // send them to the browser.
        if (uri == "about:blank" || uri.starts_with("about:srcdoc")) return FALSE;
        if (OriginOf(uri) == self->origin_ && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        // Another origin, or a new window: the page stays, the link opens in the system browser.
        webkit_policy_decision_ignore(decision);
        self->host_.OpenExternal(uri);
        return TRUE;
    }

    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
        // TRUE suppresses the menu. It stays in debug mode, where the developer extras are
        // switched on too.
        return static_cast<GtkWindowFrontend*>(data)->settings_.debug ? FALSE : TRUE;
    }

    // The embedded page needs no device, location, notification or clipboard access: every
    // permission it could ask for is refused.
    static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        // Kept for StartDrag, which is called later and no longer has the event. FALSE lets the
        // web view handle the click as usual.
        self->lastPress_ = Press{event->button, event->x_root, event->y_root, event->time};
        return FALSE;
    }

    // The page's web process died (a crash, the memory limit, a kill): the view is blank and dead
    // until it loads again. The start address is loaded afresh, a few times in a row at most, so a
    // page that takes its process down at once does not keep the machine busy for ever.
    static void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        const char* what = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                                : "was ended";
        const auto now = std::chrono::steady_clock::now();
        if (self->reloadsInARow_ > 0 && now - self->lastReload_ >= kReloadRunWindow) self->reloadsInARow_ = 0;
        if (self->reloadsInARow_ >= kMaxReloadsInARow) {
            self->host_.LogError(fmt::format("The page's web process {}; not reloading after {} reloads in a row", what,
                                             self->reloadsInARow_));
            // Not a grey window: a page of its own, without scripts, says what happened and what to do.
            self->showingFailure_ = true;
            webkit_web_view_load_html(self->view_, kPageCannotBeShown, "about:blank");
            return;
        }
        ++self->reloadsInARow_;
        self->lastReload_ = now;
        self->host_.LogError(fmt::format("The page's web process {}; reloading the page ({} of {} in a row)", what,
                                         self->reloadsInARow_, kMaxReloadsInARow));
        webkit_web_view_load_uri(self->view_, self->startUrl_.c_str());
    }

    static gboolean OnDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        if (!self->settings_.hideWindowOnClose) {
            gtk_main_quit();
        } else if (self->trayHostPresent_) {
            gtk_widget_hide(widget);
        } else {
            // Without a tray host a hidden window could never be shown again, nor the agent ended:
            // it is minimised instead, and stays in the task bar.
            gtk_window_iconify(GTK_WINDOW(widget));
        }
        return TRUE;  // the window is never destroyed by its close box
    }

    static void OnTrayHostAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<GtkWindowFrontend*>(data)->trayHostPresent_ = true;
    }

    static void OnTrayHostVanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        if (self->trayHostPresent_ || self->trayHostWatch_ != 0) {
            self->host_.LogError("No tray host on the session bus: closing the window minimises it");
        }
        self->trayHostPresent_ = false;
    }

    static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        // The event carries the full new state, not just what changed, so each flag can be
        // overwritten. Several may be set at once, as for a maximised window that is then
        // minimised.
        const auto state = event->new_window_state;
        self->minimised_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->maximised_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        self->fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWindowFrontend*>(data);
        gtk_widget_grab_focus(GTK_WIDGET(self->view_));
        // FALSE lets GTK go on with its own handling of the focus change.
        return FALSE;
    }

    WindowSettings settings_;
    WindowHost& host_;
    std::string origin_;
    std::string startUrl_;
    UiQueue queue_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool started_ = false;
    bool hasBeenShown_ = false;
    std::atomic<guint> pendingWake_ = 0;
    static constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kPageCannotBeShown =
        "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Morvik</title></head>"
        "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
        "background:#f2f5f9;color:#1b2433;font-family:sans-serif;text-align:center\">"
        "<div style=\"max-width:420px;padding:24px\"><h1 style=\"font-size:20px\">Страница агента не может быть "
        "показана</h1><p>Процесс, который показывает страницу, несколько раз подряд завершился с ошибкой. Агент "
        "продолжает работать. Чтобы снова открыть страницу, выберите «Выход» в меню значка Morvik и запустите Morvik "
        "снова.</p></div></body></html>";
    bool showingFailure_ = false;
    guint trayHostWatch_ = 0;
    bool trayHostPresent_ = false;
    std::atomic<bool> minimised_ = false;
    std::atomic<bool> maximised_ = false;
    std::atomic<bool> fullscreen_ = false;
    Press lastPress_;
    // Reloads after the web process died: a death longer than the window after the last reload
    // starts a new count.
    static constexpr int kMaxReloadsInARow = 3;
    static constexpr std::chrono::seconds kReloadRunWindow{60};
    int reloadsInARow_ = 0;
    std::chrono::steady_clock::time_point lastReload_;
};

}  // namespace
}  // namespace morvik::shell

extern "C" {

// With C linkage the two exported functions keep plain names that can be looked up in the loaded
// module, and the visibility attribute exports them even in a build that hides symbols by default.
__attribute__((visibility("default"))) int morvik_shell_window_module_version() {
    return morvik::shell::kWindowModuleVersion;
}

// Both pointers must be non-null, as they are dereferenced here. The settings are copied, but the
// host is kept by reference and must outlive the window. The caller owns the returned object and
// must create it on the thread that will call Run.
__attribute__((visibility("default"))) morvik::shell::WindowFrontend* morvik_shell_create_window(
    const morvik::shell::WindowSettings* settings, morvik::shell::WindowHost* host) {
    return new morvik::shell::GtkWindowFrontend(*settings, *host);
}

}  // extern "C"
