// SPDX-License-Identifier: Apache-2.0
#pragma once

// A notification-area icon on Linux desktops: a StatusNotifierItem served over GDBus on the session
// bus (bus name org.kde.StatusNotifierItem-<pid>-<n>, object /StatusNotifierItem), with its menu
// exported by libdbusmenu-glib at /MenuBar and shown as a GtkMenu when the host asks for a context
// menu at a point. The item registers with org.kde.StatusNotifierWatcher whenever a watcher
// appears on the bus; without one it logs that and keeps waiting, so the program runs without the
// icon until a tray host starts.
//
// Threading: the item lives on the process's default GLib main context, the GTK main loop. Create,
// Start and change it on the thread that runs (or will run) that loop; every handler and menu click
// runs there too. Close may be called from any thread: off the loop's thread it is handed to the
// loop. A menu click is run from the loop after the menu event has been handled, so a click may
// close and drop the item.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::shell::tray {

// One menu entry. Types: "Text" and "Separator"; a hidden entry is left out of the menu.
struct MenuItem {
    std::string label;
    std::string type = "Text";
    bool disabled = false;
    bool hidden = false;
    std::function<void()> click;
};

struct Menu {
    std::vector<MenuItem> items;
};

// A picture in the form StatusNotifierItem hosts take: ARGB32 pixels, each in network byte order.
struct IconPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

// Decodes PNG bytes into an IconPixmap; the error text names what went wrong.
std::expected<IconPixmap, std::string> IconFromPng(std::string_view png);

struct TrayOptions {
    std::string id = "morvik";  // the item's Id
    std::string title;          // the item's Title (the tooltip's title when tooltip is empty)
    std::string tooltip;
    std::string iconPng;  // PNG bytes; empty or undecodable: no picture
    Menu menu;
    std::function<void()> onLeftClick;  // Activate: the host's left click
    std::function<void()> onMenuOpen;   // the menu is about to show (our GtkMenu or the host's)
    std::function<void()> onMenuClose;  // the menu has closed
};

class StatusNotifierItem {
public:
    explicit StatusNotifierItem(TrayOptions options);
    ~StatusNotifierItem();  // closes
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Connects to the session bus, exports the item and its menu, takes the bus name and starts
    // watching for a StatusNotifierWatcher. Without a session bus it logs that and does nothing
    // more. A second Start does nothing.
    void Start();
    // Withdraws the item from the bus; later calls and clicks do nothing. Any thread; repeatable.
    void Close();

    // Replaces the left-click handler; an empty function keeps the previous one. Loop thread.
    void OnLeftClick(std::function<void()> handler);

    // The well-known bus name the item owns (empty before Start).
    [[nodiscard]] std::string BusName() const;
    // Whether the current watcher accepted the item.
    [[nodiscard]] bool Registered() const;

    // Where the exported objects live.
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace morvik::shell::tray
