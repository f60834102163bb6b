// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/tray/status_notifier_item.hpp"

#include <unistd.h>

#include <atomic>
#include <list>
#include <optional>
#include <utility>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "morvik/core/log.hpp"

namespace morvik::shell::tray {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr int kRegisterTimeoutMs = 5000;

// GDBus checks incoming calls against this description, so a method or property must be listed
// here as well as handled in OnMethodCall or OnGetProperty.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The menu opens this many pixels above the pointer, as the notification area's menus do.
constexpr int kMenuAbovePointer = 5;

// Shared by the items of this process so that their bus names differ.
std::atomic<int> itemsMade = 0;

// Parsed once and kept for the life of the process; the returned interface belongs to the node, so
// the node must not be freed.
GDBusInterfaceInfo* ItemInterfaceInfo() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// Builds an array of one picture, or an empty array for null or a picture without pixels. The
// result carries a floating reference that whoever receives it takes over, which allows it to be
// nested in the ToolTip value.
GVariant* PixmapArray(const IconPixmap* icon) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (icon != nullptr && !icon->argb.empty()) {
        g_variant_builder_add_value(
            &builder,
            g_variant_new("(ii@ay)", icon->width, icon->height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1)));
    }
    return g_variant_builder_end(&builder);
}

// unique_ptr does not call its deleter for null, so neither deleter tests for it.
template <class T>
struct GFree {
    void operator()(T* p) const { g_object_unref(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace

std::expected<IconPixmap, std::string> IconFromPng(std::string_view png) {
    if (png.empty()) return std::unexpected(std::string("no picture"));
    std::unique_ptr<GdkPixbufLoader, GFree<GdkPixbufLoader>> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::unexpected(std::string("no PNG loader"));
    GError* raw = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), &raw);
    // A loader must be closed before its last reference goes, even after a failed write. In that
    // case raw already holds the write error, and a GError that is set must not be overwritten, so
    // close gets null.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw : nullptr);
    ErrorPtr error(raw);
    if (!written || !closed) return std::unexpected(error ? std::string(error->message) : std::string("bad PNG"));
    // This pixbuf belongs to the loader and is not released here, unlike the copy made below.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
        return std::unexpected(std::string("unsupported PNG"));
    }
    // Guarantees four bytes per pixel for the loop below. FALSE means no colour is turned
    // transparent; a picture without alpha becomes fully opaque.
    std::unique_ptr<GdkPixbuf, GFree<GdkPixbuf>> rgba(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
    IconPixmap icon;
    icon.width = gdk_pixbuf_get_width(rgba.get());
    icon.height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    icon.argb.reserve(static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4);
    for (int y = 0; y < icon.height; ++y) {
        // Rows may be padded, so each one is found through the stride and not through width * 4.
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < icon.width; ++x) {
            const guchar* p = row + static_cast<std::ptrdiff_t>(x) * 4;
            // Moves alpha to the front: the bytes 10, 20, 30, 255 (R, G, B, A) become 255, 10, 20,
            // 30, which is ARGB32 in network byte order.
            icon.argb.insert(icon.argb.end(), {p[3], p[0], p[1], p[2]});
        }
    }
    return icon;
}

// Callbacks registered through Box each hold a shared_ptr to this object, so it stays alive while
// GLib may still call them. The menu signals carry a plain pointer instead, and Withdraw
// disconnects those on the two menu roots.
class StatusNotifierItem::Impl : public std::enable_shared_from_this<Impl> {
public:
    // A picture that cannot be decoded is logged and left out; the item still works without it.
    explicit Impl(TrayOptions options) : options_(std::move(options)) {
        if (!options_.iconPng.empty()) {
            if (auto icon = IconFromPng(options_.iconPng)) {
                icon_ = std::move(*icon);
            } else {
                log::warning("Tray icon picture unreadable:", icon.error());
            }
        }
    }

    // The connection is kept until here because Withdraw needs it to unregister the object.
    ~Impl() {
        if (connection_ != nullptr) g_object_unref(connection_);
    }

    // started_ is set before anything can fail, so a Start that stopped half-way is not tried
    // again. Withdraw copes with whatever part was reached.
    void Start() {
        if (started_ || closed_) return;
        started_ = true;
        GError* raw = nullptr;
        // Blocks until the bus answers, and returns a reference that the destructor drops.
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        if (connection_ == nullptr) {
            ErrorPtr error(raw);
            log::error("No session bus, running without the tray icon:", error ? error->message : "unknown error");
            return;
        }
        cancellable_ = g_cancellable_new();

        // The third entry would set properties; it is null because the description declares them
        // all read-only.
        static const GDBusInterfaceVTable vtable{&Impl::OnMethodCall, &Impl::OnGetProperty, nullptr, {}};
        objectId_ = g_dbus_connection_register_object(connection_, kItemPath, ItemInterfaceInfo(), &vtable, Box(),
                                                      &Impl::Unbox, &raw);
        if (objectId_ == 0) {
            ErrorPtr error(raw);
            log::error("Tray icon not exported, running without it:", error ? error->message : "unknown error");
            return;
        }
        // The object and the menu are exported before the name is claimed, since a host may read
        // both as soon as it learns the name.
        ExportMenu();

        // The first item of process 1234 is called org.kde.StatusNotifierItem-1234-1, the second
        // ends in -2.
        busName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemsMade);
        // With DO_NOT_QUEUE a name that is already taken leads to OnNameLost at once instead of a
        // wait for its owner to leave.
        nameId_ = g_bus_own_name_on_connection(connection_, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               &Impl::OnNameAcquired, &Impl::OnNameLost, Box(), &Impl::Unbox);
        // GLib reports the initial state too, so one of the two handlers runs even if no watcher
        // ever starts.
        watchId_ =
            g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &Impl::OnWatcherAppeared, &Impl::OnWatcherVanished, Box(), &Impl::Unbox);
    }

    // Runs on the loop's thread, or now when no other thread runs the loop.
    void Close() {
        // The exchange lets exactly one caller through to Withdraw, whichever threads call Close.
        if (closed_.exchange(true)) return;
        GMainContext* loop = g_main_context_default();
        // Acquiring succeeds if this thread already owns the loop's context or nobody does.
        // Otherwise the work is queued for the loop, and its Box keeps this object alive even if
        // the StatusNotifierItem is destroyed meanwhile.
        if (g_main_context_acquire(loop)) {
            Withdraw();
            g_main_context_release(loop);
        } else {
            g_main_context_invoke_full(
                loop, G_PRIORITY_DEFAULT,
                +[](gpointer data) -> gboolean {
                    Self(data).Withdraw();
                    return G_SOURCE_REMOVE;
                },
                Box(), &Impl::Unbox);
        }
    }

    void OnLeftClick(std::function<void()> handler) {
        if (handler) options_.onLeftClick = std::move(handler);
    }

    [[nodiscard]] std::string BusName() const { return busName_; }
    [[nodiscard]] bool Registered() const { return registered_.load(); }

private:
    static Impl& Self(gpointer data) { return **static_cast<std::shared_ptr<Impl>*>(data); }
    // Puts a new shared_ptr on the heap for a callback's user data; Self reads it and Unbox,
    // passed as the destroy function, deletes it. A Box without a matching release would keep this
    // object alive for good.
    gpointer Box() { return new std::shared_ptr<Impl>(shared_from_this()); }
    static void Unbox(gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); }

    // Runs fn from the loop once the current event has been handled, unless the item closes first.
    void RunSoon(std::function<void()> fn) {
        // Holds its own reference, so the click may drop the last StatusNotifierItem while fn is
        // still running.
        struct Deferred {
            std::shared_ptr<Impl> self;
            std::function<void()> fn;
        };
        // closed_ is tested when the source runs, not when it is queued, so a Close in between
        // cancels the click. The destroy function frees the Deferred whether or not fn was called.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* d = static_cast<Deferred*>(data);
                if (!d->self->closed_ && d->fn) d->fn();
                return G_SOURCE_REMOVE;
            },
            new Deferred{shared_from_this(), std::move(fn)},
            +[](gpointer data) { delete static_cast<Deferred*>(data); });
    }

    // Releases what Start and ShowMenu created. Each handle is tested and cleared on the way, so a
    // Start that ended early leaves nothing special to handle.
    void Withdraw() {
        registered_ = false;
        if (cancellable_ != nullptr) {
            // A registration call still in flight then finishes as cancelled, and OnRegistered
            // runs to free its Box.
            g_cancellable_cancel(cancellable_);
            g_object_unref(cancellable_);
            cancellable_ = nullptr;
        }
        // These releases let GLib drop the boxed references; the reference held by whoever called
        // Close keeps this object alive until the end.
        if (watchId_ != 0) g_bus_unwatch_name(std::exchange(watchId_, 0));
        if (nameId_ != 0) g_bus_unown_name(std::exchange(nameId_, 0));
        if (objectId_ != 0) g_dbus_connection_unregister_object(connection_, std::exchange(objectId_, 0));
        if (menuServer_ != nullptr) {
            g_object_unref(std::exchange(menuServer_, nullptr));
        }
        if (menuRoot_ != nullptr) {
            // The handlers hold a plain pointer to this object and must be cut off first, because
            // others may still hold a reference to the menu.
            g_signal_handlers_disconnect_by_data(menuRoot_, this);
            g_object_unref(std::exchange(menuRoot_, nullptr));
        }
        if (gtkMenu_ != nullptr) {
            // Disconnected before the widget is destroyed, so that a deactivate signal during
            // teardown does not reach MenuClosed.
            g_signal_handlers_disconnect_by_data(gtkMenu_, this);
            gtk_widget_destroy(gtkMenu_);
            g_object_unref(std::exchange(gtkMenu_, nullptr));
        }
    }

    // ---- the item's D-Bus interface ----

    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        Impl& self = Self(data);
        const std::string_view name(method);
        // A closed item ignores the call but still answers it below; without a reply the host
        // would wait for its timeout.
        if (!self.closed_) {
            if (name == "Activate") {
                // A copy: the handler may replace itself.
                if (auto handler = self.options_.onLeftClick) handler();
            } else if (name == "ContextMenu") {
                gint x = 0;
                gint y = 0;
                // The types were already checked against the interface description, so both
                // integers are present.
                g_variant_get(parameters, "(ii)", &x, &y);
                self.ShowMenu(x, y);
            }
            // SecondaryActivate and Scroll have no meaning for this item.
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The returned value's floating reference passes to GDBus. A null return must come with error
    // set, as at the end.
    static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
        const Impl& self = Self(data);
        const std::string_view name(property);
        const TrayOptions& o = self.options_;
        // The tooltip falls back to the title when it is empty.
        const std::string& tip = o.tooltip.empty() ? o.title : o.tooltip;
        if (name == "Category") return g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g_variant_new_string(o.id.c_str());
        if (name == "Title") return g_variant_new_string(o.title.c_str());
        if (name == "Status") return g_variant_new_string("Active");
        if (name == "WindowId") return g_variant_new_int32(0);
        if (name == "IconPixmap") return PixmapArray(self.icon_ ? &*self.icon_ : nullptr);
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return PixmapArray(nullptr);
        // The four fields are icon name, pictures, title and text; the tip goes into the title.
        if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", PixmapArray(nullptr), tip.c_str(), "");
        // FALSE tells the host that a left click should call Activate and not open the menu.
        if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (name == "Menu") return g_variant_new_object_path(kMenuPath);
        if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
            name == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }

    // ---- registration with the tray host ----

    static void OnNameAcquired(GDBusConnection*, const gchar*, gpointer data) {
        Impl& self = Self(data);
        // The name and the watcher can arrive in either order. Both handlers set their flag and
        // call Register, and the later of the two gets through.
        self.nameOwned_ = true;
        self.Register();
    }

    static void OnNameLost(GDBusConnection*, const gchar* name, gpointer data) {
        Impl& self = Self(data);
        // Also called when the name could not be taken in the first place, not just when it is
        // lost later.
        self.nameOwned_ = false;
        self.registered_ = false;
        if (!self.closed_) log::error("Tray icon unavailable: the bus name", name, "could not be taken");
    }

    static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        Impl& self = Self(data);
        // After a tray host restarts, this runs again while the name is still owned, and so the
        // item is registered anew.
        self.watcherPresent_ = true;
        self.Register();
    }

    static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
        Impl& self = Self(data);
        self.watcherPresent_ = false;
        self.registered_ = false;
        if (!self.closed_)
            log::warning("No tray host on the session bus, running without the tray icon until one starts");
    }

    // Once the item owns its name and a watcher exists, hands the name to the watcher.
    void Register() {
        if (closed_ || !nameOwned_ || !watcherPresent_) return;
        // The call does not block the loop. This Box has no destroy function; OnRegistered, which
        // GLib calls once even on cancellation, deletes it.
        g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kRegisterTimeoutMs, cancellable_, &Impl::OnRegistered, Box());
    }

    static void OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes ownership of the Box made in Register, so each return below frees it.
        std::unique_ptr<std::shared_ptr<Impl>> box(static_cast<std::shared_ptr<Impl>*>(data));
        Impl& self = **box;
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        ErrorPtr error(raw);
        // From here on reply is compared with null and no longer read, as its reference is gone.
        if (reply != nullptr) g_variant_unref(reply);
        // Tested after the finish call, which has to run in any case to collect the reply or the
        // error.
        if (self.closed_) return;
        if (reply != nullptr) {
            self.registered_ = true;
            log::info("Tray icon registered with the tray host");
        } else if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::warning("Tray icon not registered with the tray host:", error ? error->message : "unknown error");
        }
    }

    // ---- the menu ----

    // The menu as the host reads it over D-Bus (com.canonical.dbusmenu at kMenuPath).
    void ExportMenu() {
        menuRoot_ = dbusmenu_menuitem_new();
        for (const MenuItem& item : options_.menu.items) {
            if (item.hidden) continue;
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            if (item.type == "Separator") {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
            } else {
                dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
                dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                    item.disabled ? FALSE : TRUE);
                // The signal keeps the address of this element. A std::list does not move its
                // elements as more are added, while a growing vector would leave earlier entries
                // with dangling pointers.
                clickOf_.emplace_back(this, item.click);
                g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::OnMenuItemActivated),
                                 &clickOf_.back());
            }
            dbusmenu_menuitem_child_append(menuRoot_, entry);
            // The root holds its own reference to the entry after the append, so the local one is
            // given up.
            g_object_unref(entry);
        }
        // The host reports its own menu opening and closing as events on the root.
        g_signal_connect(menuRoot_, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(&Impl::OnMenuEvent), this);
        menuServer_ = dbusmenu_server_new(kMenuPath);
        dbusmenu_server_set_root(menuServer_, menuRoot_);
    }

    static void OnMenuItemActivated(DbusmenuMenuitem*, guint, gpointer data) {
        auto* click = static_cast<std::pair<Impl*, std::function<void()>>*>(data);
        // Deferred because the click may close and drop the item while libdbusmenu is still
        // handling the event.
        click->first->RunSoon(click->second);
    }

    static gboolean OnMenuEvent(DbusmenuMenuitem*, const gchar* name, GVariant*, guint, gpointer data) {
        Impl& self = *static_cast<Impl*>(data);
        const std::string_view event(name);
        if (event == "opened") self.MenuOpened();
        if (event == "closed") self.MenuClosed();
        return FALSE;  // let the item handle the event as well
    }

    static void OnGtkItemActivated(GtkMenuItem* widget, gpointer data) {
        Impl& self = *static_cast<Impl*>(data);
        // The stored number is an index into options_.menu.items, not a position in the GtkMenu.
        // The two differ once an entry is hidden.
        const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), "morvik-item"));
        self.RunSoon(self.options_.menu.items[index].click);
    }

    // GTK sends deactivate both when an entry is chosen and when the menu is dismissed, so each
    // ends in MenuClosed.
    static void OnGtkMenuDeactivated(GtkMenuShell*, gpointer data) { static_cast<Impl*>(data)->MenuClosed(); }

    void MenuOpened() {
        // Runs a copy, as Activate does, so a handler that changes the stored functions does not
        // destroy itself while running.
        if (auto handler = options_.onMenuOpen) handler();
    }
    void MenuClosed() {
        if (auto handler = options_.onMenuClose) handler();
    }

    // The host's right click: our own menu at that point of the screen.
    void ShowMenu(int x, int y) {
        // Leaves before MenuOpened, so the handlers do not see an opening that has no closing.
        if (gdk_display_get_default() == nullptr) {
            log::warning("Tray menu not shown: no display");
            return;
        }
        // Built on the first request and reused until Withdraw destroys it.
        if (gtkMenu_ == nullptr) BuildGtkMenu();
        MenuOpened();
        // The host's click reaches us over the bus, not as an event of ours: the menu gets a
        // right-button press on the screen's pointer as its trigger, for its grab.
        GdkWindow* root = gdk_get_default_root_window();
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // gdk_event_free drops the event's window reference, so the event needs one of its own.
        trigger->button.window = GDK_WINDOW(g_object_ref(root));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = GDK_BUTTON_SECONDARY;
        trigger->button.x_root = x;
        trigger->button.y_root = y;
        gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        // A click at (800, 300) gives a 1 x 1 rectangle at (800, 295). With both anchors set to
        // north-west, the menu's top left corner goes there, unless GTK has to shift it to fit the
        // screen.
        GdkRectangle at{x, y - kMenuAbovePointer, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(gtkMenu_), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
        // A popup that fails, for instance because the grab was refused, may send no deactivate.
        // MenuClosed is called here to pair with MenuOpened; otherwise AgentTray would keep its
        // left click switched off.
        if (!gtk_widget_get_visible(gtkMenu_)) {
            log::warning("Tray menu could not be shown");
            MenuClosed();
        }
    }

    void BuildGtkMenu() {
        gtkMenu_ = gtk_menu_new();
        // Takes a reference of our own, so the pointer stays valid until Withdraw has destroyed
        // the widget and dropped it.
        g_object_ref_sink(gtkMenu_);
        for (std::size_t i = 0; i < options_.menu.items.size(); ++i) {
            const MenuItem& item = options_.menu.items[i];
            if (item.hidden) continue;
            GtkWidget* entry = item.type == "Separator" ? gtk_separator_menu_item_new()
                                                        : gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(entry, item.disabled ? FALSE : TRUE);
            if (item.type != "Separator") {
                // With a hidden entry at index 0 and a visible one at index 1, the visible one is
                // the first widget in the menu but stores 1.
                g_object_set_data(G_OBJECT(entry), "morvik-item", GSIZE_TO_POINTER(i));
                g_signal_connect(entry, "activate", G_CALLBACK(&Impl::OnGtkItemActivated), this);
            }
            // GTK 3 widgets start out hidden, and an entry that is not shown would be missing from
            // the menu.
            gtk_widget_show(entry);
            gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu_), entry);
        }
        g_signal_connect(gtkMenu_, "deactivate", G_CALLBACK(&Impl::OnGtkMenuDeactivated), this);
    }

    TrayOptions options_;
    std::optional<IconPixmap> icon_;
    bool started_ = false;
    // Atomic because Close may set it on another thread while the loop's callbacks test it.
    std::atomic<bool> closed_ = false;
    std::atomic<bool> registered_ = false;
    // This flag and the next are plain because the bus callbacks that use them run on the loop.
    bool nameOwned_ = false;
    bool watcherPresent_ = false;
    std::string busName_;
    GDBusConnection* connection_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    guint objectId_ = 0;
    guint nameId_ = 0;
    guint watchId_ = 0;
    DbusmenuMenuitem* menuRoot_ = nullptr;
    DbusmenuServer* menuServer_ = nullptr;
    GtkWidget* gtkMenu_ = nullptr;
    // Holds the user data of the exported entries' signals, so elements must stay in place as long
    // as those entries can be activated.
    std::list<std::pair<Impl*, std::function<void()>>> clickOf_;
};

// Impl has to be owned by a shared_ptr from the start, since Box and RunSoon call
// shared_from_this.
StatusNotifierItem::StatusNotifierItem(TrayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Closing is enough: Impl itself goes once the loop has let go of its last reference, which may be
// later than this.
StatusNotifierItem::~StatusNotifierItem() {
    impl_->Close();
}

void StatusNotifierItem::Start() {
    impl_->Start();
}
void StatusNotifierItem::Close() {
    impl_->Close();
}
void StatusNotifierItem::OnLeftClick(std::function<void()> handler) {
    impl_->OnLeftClick(std::move(handler));
}
std::string StatusNotifierItem::BusName() const {
    return impl_->BusName();
}
bool StatusNotifierItem::Registered() const {
    return impl_->Registered();
}

}  // namespace morvik::shell::tray
