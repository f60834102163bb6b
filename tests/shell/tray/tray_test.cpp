// SPDX-License-Identifier: Apache-2.0
// The tray icon against a real session bus (a private dbus-daemon started by main below), a fake
// StatusNotifierWatcher on its own connection, and a private Xvfb for the GtkMenu. Every wait pumps
// the GLib main loop of this thread and gives up after a few seconds.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "morvik/shell/tray/agent_tray.hpp"
#include "morvik/shell/tray/status_notifier_item.hpp"
#include "morvik/testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using morvik::shell::tray::AgentIconPng;
using morvik::shell::tray::AgentTray;
using morvik::shell::tray::AgentTrayCallbacks;
using morvik::shell::tray::IconFromPng;
using morvik::shell::tray::StatusNotifierItem;
using morvik::testing::LogCapture;

// Declared ahead for DisplayReady; the definition follows the menu cases.
pid_t StartXvfb();

// A private Xvfb and GTK on it, started by the first case that needs the menu on a screen.
bool DisplayReady() {
    // Set up on the first call and remembered, so later calls neither start a second server nor
    // retry one that failed.
    static const bool ready = [] {
        // Static so that the exit handler can use it: atexit takes a plain function, which a
        // lambda with captures cannot become.
        static const pid_t xvfb = StartXvfb();
        if (xvfb <= 0) return false;
        // Registered after the check above, since kill with a pid of -1 would signal every process
        // this user may signal. The wait reaps the server after it was told to end.
        std::atexit([] {
            ::kill(xvfb, SIGTERM);
            ::waitpid(xvfb, nullptr, 0);
        });
        // StartXvfb has set DISPLAY by now, which GTK reads here, so the order matters.
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Runs the default main loop until done() holds; false after the limit.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds returns true without
    // running the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The iteration does not block, which keeps the deadline in force when no event comes. The
        // 2 ms sleep on an idle loop keeps it from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The clock is the condition here, and the limit lies one second beyond it, so the wait ends by
// the condition and not by running out.
void PumpFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
}

// Gives back one full reference, such as a finished call returns or unpacking a boxed value
// yields.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A connection of its own to the session bus, as another program on the desktop has.
class BusClient {
public:
    BusClient() {
        GError* error = nullptr;
        // g_bus_get_sync would hand out the connection shared within the process. One opened by
        // address gets a unique name of its own, and the message bus flag makes it say Hello to
        // the bus, without which it has no name.
        connection_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            // Fatal assertions cannot be used in a constructor, so the failure is noted and
            // connection_ stays null, which the destructor allows for.
            ADD_FAILURE() << "no session bus: " << error->message;
            g_error_free(error);
        }
    }
    ~BusClient() {
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    GDBusConnection* get() const { return connection_; }

    // A method call answered within a few seconds; the reply, or the error text.
    std::pair<Variant, std::string> Call(const std::string& name, const std::string& path, const std::string& iface,
                                         const std::string& method, GVariant* args) {
        struct Result {
            bool done = false;
            Variant reply;
            std::string error;
        } result;
        // Asynchronous because the tray and the fake watcher answer on this thread's main loop: a
        // synchronous call would block the very loop that has to produce the reply. The call takes
        // over args when it is a floating value fresh from g_variant_new.
        g_dbus_connection_call(
            connection_, name.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                auto& r = *static_cast<Result*>(data);
                GError* error = nullptr;
                // Finishing gives either a reply or an error, so a null reply is how callers
                // recognise a failed call.
                r.reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error));
                if (error != nullptr) {
                    r.error = error->message;
                    g_error_free(error);
                }
                r.done = true;
            },
            &result);
        // The bus call itself gives up after 3 seconds and the pump after 5, so a silent peer ends
        // as an error text and not as a pump that ran out.
        EXPECT_TRUE(PumpUntil([&] { return result.done; })) << method << " got no answer";
        return {std::move(result.reply), result.error};
    }

    // Get wraps its answer in a variant, which is unpacked here into a reference that the returned
    // holder owns. After a failed call the result is null and the test is already marked as
    // failed.
    Variant Property(const std::string& name, const std::string& property) {
        auto [reply, error] = Call(name, StatusNotifierItem::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()));
        EXPECT_TRUE(reply) << property << ": " << error;
        if (!reply) return nullptr;
        GVariant* boxed = nullptr;
        g_variant_get(reply.get(), "(v)", &boxed);
        return Variant(boxed);
    }

    bool HasOwner(const std::string& name) {
        auto [reply, error] = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", name.c_str()));
        // Stays FALSE when the bus gives no reply, so a failed call reads as a name without an
        // owner.
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &owned);
        return owned != FALSE;
    }

private:
    GDBusConnection* connection_ = nullptr;
};

// A tray host's watcher: owns org.kde.StatusNotifierWatcher and records every registration.
class FakeWatcher {
public:
    FakeWatcher() {
        // Parsed once and kept for the rest of the run, since cases create watchers repeatedly,
        // one of them twice.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
          <interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
          </interface></node>)xml",
                                                                  nullptr);
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                auto& self = *static_cast<FakeWatcher*>(data);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    // The ampersand borrows the string from parameters, so there is nothing to
                    // free. emplace_back makes the copy that is kept.
                    g_variant_get(parameters, "(&s)", &service);
                    self.registered.emplace_back(service);
                    self.senders.emplace_back(sender);
                }
                // Whatever the method, it gets an empty reply. Without one the caller would wait
                // until its call timed out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // The object is in place before the name is requested, so a tray that sees the name appear
        // can call it at once.
        objectId_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
        ownerId_ = g_bus_own_name_on_connection(
            bus_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->owned = true; },
            nullptr, this, nullptr);
        // Ownership is reported through the main loop, so it is pumped for here. Cases can then
        // rely on the name as soon as the watcher is built.
        EXPECT_TRUE(PumpUntil([&] { return owned; })) << "the watcher did not get its name";
    }
    ~FakeWatcher() {
        // Runs before bus_ is destroyed, so the name is given up over an open connection.
        g_bus_unown_name(ownerId_);
        g_dbus_connection_unregister_object(bus_.get(), objectId_);
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    bool Has(const std::string& service) const {
        return std::find(registered.begin(), registered.end(), service) != registered.end();
    }

    bool owned = false;
    std::vector<std::string> registered;
    std::vector<std::string> senders;

private:
    BusClient bus_;
    guint objectId_ = 0;
    guint ownerId_ = 0;
};

// The agent's tray with counted callbacks, started on this thread's loop.
struct AgentTrayFixture : ::testing::Test {
    void SetUp() override {
        // Built but not started: each case starts the tray itself, some of them after putting a
        // watcher on the bus. The quit callback closes the tray from within the tray's own call,
        // as a program that is ending would.
        tray = std::make_unique<AgentTray>(AgentTrayCallbacks{.showWindow = [this] { ++shown; },
                                                              .quit =
                                                                  [this] {
                                                                      ++quits;
                                                                      tray->Close();
                                                                  }});
    }
    void TearDown() override {
        tray.reset();
        PumpFor(20ms);  // let the bus see the name go before the next case
    }

    std::string Name() const { return tray->Item().BusName(); }

    // Left click as the host sends it.
    void Activate() {
        // Cases compare shown straight after this returns, which relies on the item running its
        // callback before it replies.
        auto [reply, error] = client.Call(Name(), StatusNotifierItem::kItemPath, "org.kde.StatusNotifierItem",
                                          "Activate", g_variant_new("(ii)", 10, 10));
        ASSERT_TRUE(reply) << error;
    }

    // The dbusmenu layout once the menu server is on the bus.
    Variant Layout() {
        Variant layout;
        // The menu object may reach the bus later than the tray is started, so the call is
        // repeated until one is answered. It asks for the root entry 0, for the whole tree with
        // depth -1, and for all properties with an empty list. The result is null if five seconds
        // bring no answer.
        PumpUntil([&] {
            auto [reply, error] =
                client.Call(Name(), StatusNotifierItem::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            layout = std::move(reply);
            return layout != nullptr;
        });
        return layout;
    }

    // Id 0 is the root, so "opened" and "closed" sent to it speak of the menu as a whole. Other
    // ids come from the layout.
    void MenuEvent(int id, const char* event) {
        auto [reply, error] = client.Call(Name(), StatusNotifierItem::kMenuPath, "com.canonical.dbusmenu", "Event",
                                          g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0U));
        ASSERT_TRUE(reply) << error;
    }

    LogCapture log;
    BusClient client;
    int shown = 0;
    int quits = 0;
    std::unique_ptr<AgentTray> tray;
};

TEST(TrayIcon, AgentPictureIs240SquareWithTransparentCorners) {
    auto icon = IconFromPng(AgentIconPng());
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 240);
    EXPECT_EQ(icon->height, 240);
    // Four bytes for each pixel: 240 * 240 * 4 = 230400.
    ASSERT_EQ(icon->argb.size(), 240U * 240U * 4U);
    EXPECT_EQ(icon->argb[0], 0) << "the corner is transparent";
    // Row 120, column 120: (120 * 240 + 120) * 4 = 115680, the first byte of that pixel.
    const std::size_t centre = (120U * 240U + 120U) * 4U;
    EXPECT_EQ(icon->argb[centre], 255) << "alpha comes first (ARGB)";
}

TEST(TrayIcon, BadPicturesAreRefused) {
    // No bytes, no PNG signature, and a correct signature followed by rubbish, which would get
    // past a check of the first bytes alone.
    for (const std::string& png :
         {std::string(), std::string("not a picture"), std::string("\x89PNG\r\n\x1a\n garbage after the signature")}) {
        EXPECT_FALSE(IconFromPng(png)) << png.size() << " bytes";
    }
}

TEST_F(AgentTrayFixture, RegistersWithTheWatcherAndAgainAfterItRestarts) {
    // Held by pointer so that the host can be taken away and brought back within the case.
    auto watcher = std::make_unique<FakeWatcher>();
    tray->Start();
    ASSERT_TRUE(PumpUntil([&] { return watcher->Has(Name()); }));
    EXPECT_TRUE(PumpUntil([&] { return tray->Item().Registered(); }));
    EXPECT_TRUE(Name().starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-")) << Name();
    EXPECT_TRUE(client.HasOwner(Name()));

    watcher.reset();
    // The tray has to notice the loss first. Otherwise a state left over from the first watcher
    // could satisfy the last wait on Registered.
    ASSERT_TRUE(PumpUntil([&] { return !tray->Item().Registered(); }));
    watcher = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(PumpUntil([&] { return watcher->Has(Name()); })) << "not registered with the restarted watcher";
    EXPECT_TRUE(PumpUntil([&] { return tray->Item().Registered(); }));
    // One line for each of the two watchers.
    EXPECT_EQ(log.Count("Tray icon registered with the tray host"), 2);
}

TEST_F(AgentTrayFixture, WithoutATrayHostLogsKeepsRunningAndRegistersWhenOneStarts) {
    tray->Start();
    const std::string noHost = "No tray host on the session bus, running without the tray icon until one starts";
    ASSERT_TRUE(PumpUntil([&] { return log.Count(noHost) == 1; })) << ::testing::PrintToString(log.Messages());
    EXPECT_FALSE(tray->Item().Registered());
    Activate();  // the item still answers
    EXPECT_EQ(shown, 1);

    // Start is not called again, so the tray has to notice the new host by itself.
    FakeWatcher watcher;
    EXPECT_TRUE(PumpUntil([&] { return watcher.Has(Name()); }));
}

TEST_F(AgentTrayFixture, PropertiesReadBackOverTheBus) {
    tray->Start();
    // The name is obtained through the main loop, and calls addressed to it would fail before
    // that.
    ASSERT_TRUE(PumpUntil([&] { return client.HasOwner(Name()); }));

    struct Case {
        const char* property;
        const char* expected;  // printed form of the value
    };
    for (const Case& c : {Case{"Title", "'Morvik'"}, Case{"Id", "'morvik'"}, Case{"Status", "'Active'"},
                          Case{"Category", "'ApplicationStatus'"}, Case{"Menu", "objectpath '/MenuBar'"},
                          Case{"ItemIsMenu", "false"}, Case{"ToolTip", "('', @a(iiay) [], 'Morvik', '')"}}) {
        Variant value = client.Property(Name(), c.property);
        ASSERT_TRUE(value) << c.property;
        // TRUE adds type annotations, which is why the expected text for Menu begins with
        // objectpath and the empty list in ToolTip carries its type.
        gchar* text = g_variant_print(value.get(), TRUE);
        EXPECT_STREQ(text, c.expected) << c.property;
        g_free(text);
    }

    Variant pixmaps = client.Property(Name(), "IconPixmap");
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1U);
    gint width = 0;
    gint height = 0;
    GVariant* bytes = nullptr;
    // The property is a list of width, height and bytes, with one picture in it. The @ay gives
    // bytes a reference of its own, hence the unref below.
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 240);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(g_variant_get_size(bytes), 240U * 240U * 4U);
    g_variant_unref(bytes);
}

TEST_F(AgentTrayFixture, LeftClickShowsTheWindow) {
    tray->Start();
    ASSERT_TRUE(PumpUntil([&] { return client.HasOwner(Name()); }));
    // Two clicks in a row both count: without a menu in play, one click does not block the next.
    Activate();
    Activate();
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(quits, 0);
}

TEST_F(AgentTrayFixture, MenuHasOneQuitEntryThatLogsAndQuits) {
    tray->Start();
    Variant layout = Layout();
    ASSERT_TRUE(layout);
    GVariant* root = g_variant_get_child_value(layout.get(), 1);  // (ia{sv}av)
    GVariant* children = g_variant_get_child_value(root, 2);
    ASSERT_EQ(g_variant_n_children(children), 1U);
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, 0));
    gint id = 0;
    GVariant* props = nullptr;
    // The id is read from the layout, not assumed, because the click event has to name the entry.
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    EXPECT_STREQ(label, "Выход");

    MenuEvent(id, "clicked");
    // The reply to the event does not promise that the callback has run, so quits is pumped for.
    ASSERT_TRUE(PumpUntil([&] { return quits == 1; }));
    EXPECT_EQ(shown, 0);
    const auto entries = log.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), morvik::testing::LogEntry{"info", "Quitting application"}), 1)
        << ::testing::PrintToString(entries);
    // Quitting closed the tray: its name is gone from the bus.
    EXPECT_TRUE(PumpUntil([&] { return !client.HasOwner(Name()); }));
}

TEST_F(AgentTrayFixture, LeftClickReturnsHalfASecondAfterTheHostsMenuCloses) {
    tray->Start();
    ASSERT_TRUE(Layout());
    // The host draws the menu itself in this case and merely reports on it, so no GtkMenu and no
    // display are needed.
    MenuEvent(0, "opened");
    ASSERT_TRUE(PumpUntil([&] { return true; }));
    Activate();  // dismisses the menu
    // Taken before the closed event is sent, so the measured span includes the tray's whole delay
    // and the lower bound of 500 ms holds.
    const auto closedAt = std::chrono::steady_clock::now();
    MenuEvent(0, "closed");
    Activate();
    EXPECT_EQ(shown, 0) << "a click while the menu is open or just closed does not show the window";

    // Clicks about every 25 ms until one gets through. That step and the time of the calls add to
    // the measured span, so the upper bound below is generous.
    ASSERT_TRUE(PumpUntil(
        [&] {
            PumpFor(25ms);
            Activate();
            return shown > 0;
        },
        3s));
    const auto restoredAfter = std::chrono::steady_clock::now() - closedAt;
    EXPECT_GE(restoredAfter, 500ms);
    EXPECT_LT(restoredAfter, 1500ms);
}

TEST_F(AgentTrayFixture, CloseWithdrawsTheItem) {
    FakeWatcher watcher;
    tray->Start();
    ASSERT_TRUE(PumpUntil([&] { return watcher.Has(Name()); }));
    // The join would hang if Close waited for this thread's loop, so it also shows that Close
    // returns without it.
    std::thread([&] { tray->Close(); }).join();  // from another thread, while nobody runs the loop
    EXPECT_TRUE(PumpUntil([&] { return !client.HasOwner(Name()); }));
    EXPECT_FALSE(tray->Item().Registered());
    // A repeated Close has to be accepted.
    tray->Close();
}

// ---- the GtkMenu on a display ----

GtkWidget* OpenMenu() {
    // GTK puts a popup menu into a top-level window of its own, so the menu is looked for as the
    // child of one. The window can outlast the closing of the menu, which is why being mapped is
    // tested too. Null means that no menu is on the screen.
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = child;
    }
    // Frees the list alone; the windows in it belong to GTK.
    g_list_free(windows);
    return found;
}

struct TrayMenuOnDisplay : AgentTrayFixture {
    void SetUp() override {
        // Skipping comes before the base SetUp, so the tray is then still null. TearDown runs all
        // the same and resets an empty pointer.
        if (!DisplayReady()) GTEST_SKIP() << "no display (Xvfb) for the menu";
        AgentTrayFixture::SetUp();
        tray->Start();
        ASSERT_TRUE(PumpUntil([&] { return client.HasOwner(Name()); }));
    }

    GtkWidget* RightClick(int x, int y) {
        auto [reply, error] = client.Call(Name(), StatusNotifierItem::kItemPath, "org.kde.StatusNotifierItem",
                                          "ContextMenu", g_variant_new("(ii)", x, y));
        EXPECT_TRUE(reply) << error;
        GtkWidget* menu = nullptr;
        // The reply may come before the menu is mapped, so the screen is looked at repeatedly. The
        // assignment inside the condition keeps the widget that ended the wait.
        EXPECT_TRUE(PumpUntil([&] { return (menu = OpenMenu()) != nullptr; })) << "no menu on the screen";
        return menu;
    }
};

TEST_F(TrayMenuOnDisplay, RightClickOpensTheMenuAboveThePointer) {
    GtkWidget* menu = RightClick(200, 300);
    ASSERT_NE(menu, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 1U);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items->data)), "Выход");
    g_list_free(items);
    gint x = 0;
    gint y = 0;
    // The position is that of the top-level window around the menu, in screen coordinates.
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(menu)), &x, &y);
    EXPECT_EQ(x, 200);
    // The click was at 300, and the menu's window starts 5 pixels higher.
    EXPECT_EQ(y, 295);
    // Closes the menu so that OpenMenu does not find it in a later case.
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
}

TEST_F(TrayMenuOnDisplay, LeftClickDoesNothingWhileTheMenuIsOpenAndHalfASecondAfter) {
    // Here the clicks are held back by the tray's own GtkMenu, where the earlier case used events
    // from the host.
    GtkWidget* menu = RightClick(50, 60);
    ASSERT_NE(menu, nullptr);
    Activate();
    EXPECT_EQ(shown, 0);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    const auto closedAt = std::chrono::steady_clock::now();
    Activate();
    EXPECT_EQ(shown, 0);
    // Tries again about every 25 ms, for three seconds at most, until a click shows the window.
    ASSERT_TRUE(PumpUntil(
        [&] {
            PumpFor(25ms);
            Activate();
            return shown > 0;
        },
        3s));
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 500ms);
}

TEST_F(TrayMenuOnDisplay, ChoosingExitLogsAndQuits) {
    GtkWidget* menu = RightClick(50, 60);
    ASSERT_NE(menu, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    // TRUE also closes the menu after the entry has run, which the last wait of this case checks.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(items->data), TRUE);
    g_list_free(items);
    ASSERT_TRUE(PumpUntil([&] { return quits == 1; }));
    EXPECT_EQ(log.Count("Quitting application"), 1);
    EXPECT_TRUE(PumpUntil([&] { return OpenMenu() == nullptr; }));
}

// A private Xvfb; it picks a free display number and writes it to us.
pid_t StartXvfb() {
    // Xvfb writes its display number and a newline into this pipe.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // pipe() leaves close-on-exec unset, so the descriptor keeps its number across the exec
        // and can be passed as text.
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The write end was closed in this process just above. If the child dies without writing, the
    // read then meets the end of the pipe instead of waiting forever; otherwise it stops at the
    // newline.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // Nothing was written, so no server is running, and DISPLAY keeps its former value.
    if (number.empty()) return -1;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

}  // namespace

// The suite needs a session bus of its own: it runs itself again under dbus-run-session.
int main(int argc, char** argv) {
    // The variable marks the second run. It is set before the exec, so the copy started under
    // dbus-run-session finds it and goes on to the tests instead of starting itself again.
    if (g_getenv("MORVIK_TRAY_TEST_BUS") == nullptr) {
        ::setenv("MORVIK_TRAY_TEST_BUS", "1", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start for the menu
        // The two dashes end the options of dbus-run-session, so the test program's own flags
        // reach the second run untouched.
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        ::execvp("dbus-run-session", args.data());
        // execvp returns only when it fails, so reaching this line means that the tool could not
        // be started.
        std::perror("dbus-run-session");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
