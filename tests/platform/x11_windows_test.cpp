// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/x11_windows.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "morvik/testing/xvfb.hpp"

namespace morvik::platform {
namespace {

// A client of the test's X server that makes windows the way toolkits do.
class Client {
public:
    // A null name makes xcb use DISPLAY. The server must be reachable, since the setup data is
    // read without a check; the fixture skips the test otherwise.
    Client() : conn_(xcb_connect(nullptr, nullptr)) { screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data; }
    // The server destroys a client's windows when its connection closes, so the Client must
    // outlive the searches.
    ~Client() { xcb_disconnect(conn_); }

    // The pid is only a number stored on the window, so no such process has to exist. An owner of
    // 0 means none.
    xcb_window_t window(pid_t pid, const std::string& title, bool map, xcb_window_t owner = 0) {
        const xcb_window_t w = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        const auto cardinal = static_cast<std::uint32_t>(pid);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &cardinal);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
        // WM_CLASS holds the instance and then the class, each ended by a null. sizeof counts both
        // nulls: 7 + 1 + 7 + 1 = 16 bytes.
        const char cls[] = "avcmut4\0AvCmUt4";
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
        if (owner != 0) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                                &owner);
        }
        // Mapped last, so the window is never visible without the properties that identify it.
        if (map) xcb_map_window(conn_, w);
        sync();
        return w;
    }

    xcb_window_t focus() {
        auto* reply = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
        const xcb_window_t w = reply->focus;
        std::free(reply);
        return w;
    }

private:
    // The 0 asks the server to create the atom if it does not exist yet, so the reply holds a
    // usable atom even on a fresh server.
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }
    // xcb buffers requests, and the server handles those of one connection in order. Once this
    // reply arrives, everything sent before it has taken effect and other connections can see it.
    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    xcb_connection_t* conn_;
    xcb_screen_t* screen_;
};

class X11WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.running()) GTEST_SKIP() << "Xvfb is not available";
    }
    morvik::testing::Xvfb xvfb_;
};

TEST_F(X11WindowsTest, FindsTheVisibleUnownedWindowOfTheProcess) {
    Client client;
    const pid_t pid = 4242;
    // Each of the three other windows misses one condition: this one is not mapped, the dialog has
    // an owner, and the last has another pid.
    client.window(pid, "hidden", false);
    const auto main = client.window(pid, "Пароль", true);
    client.window(pid, "dialog of main", true, main);
    client.window(pid + 1, "another process", true);

    const auto found = FindWindowByPid(pid);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->id, main);
    EXPECT_EQ(found->title, "Пароль");
    EXPECT_EQ(found->className, "AvCmUt4");
    EXPECT_EQ(found->instance, "avcmut4");
    EXPECT_EQ(found->width, 100);
    EXPECT_EQ(found->height, 100);

    const auto byTitle = FindTopLevelWindow([](const WindowInfo& w) { return w.title == "another process"; }, "none");
    ASSERT_TRUE(byTitle.has_value());
    EXPECT_EQ(byTitle->pid, pid + 1);
}

TEST_F(X11WindowsTest, NoWindowForTheProcess) {
    Client client;
    client.window(77, "hidden", false);
    // 77 owns only an unmapped window, while 78 and 0 own none; all must give the same message.
    for (pid_t pid : {77, 78, 0}) {
        const auto found = FindWindowByPid(pid);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().message(), "no window with pid " + std::to_string(pid) + " found");
    }
    EXPECT_FALSE(ActivateProcessWindow(78).has_value());
}

TEST_F(X11WindowsTest, ActivationFocusesTheWindowWithoutAWindowManager) {
    Client client;
    client.window(1, "first", true);
    const auto target = client.window(2, "second", true);
    ASSERT_TRUE(ActivateProcessWindow(2).has_value());
    // Read over the client's own connection, so the focus change must have reached the server by
    // the time activation returned.
    EXPECT_EQ(client.focus(), target);
}

// A plain TEST, so it also runs where Xvfb is not available; ScopedEnv puts DISPLAY back
// afterwards.
TEST(X11WindowsNoDisplay, FailsCleanly) {
    morvik::testing::ScopedEnv display("DISPLAY", ":987654");
    const auto found = FindWindowByPid(1);
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message().find("cannot open X display :987654"), std::string::npos);
}

}  // namespace
}  // namespace morvik::platform
