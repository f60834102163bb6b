// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/x11_windows.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <xcb/xcb.h>

namespace morvik::platform {
namespace {

// xcb rather than Xlib: errors come back per request instead of through a process-wide handler,
// which the GTK code of this process owns.
struct Connection {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    // xcb_connect returns an object even when it fails, and that object must be disconnected too,
    // so connect() can simply return early.
    ~Connection() {
        if (conn != nullptr) xcb_disconnect(conn);
    }
};

// The connection lives behind a unique_ptr because a copied Connection would disconnect twice.
Result<std::unique_ptr<Connection>> connect() {
    auto c = std::make_unique<Connection>();
    int screenNumber = 0;
    c->conn = xcb_connect(nullptr, &screenNumber);
    if (c->conn == nullptr || xcb_connection_has_error(c->conn) != 0) {
        const char* display = std::getenv("DISPLAY");
        return fail(fmt::format("cannot open X display {}", display != nullptr ? display : "(DISPLAY not set)"));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
    // For display ":0.1" screenNumber is 1, so the iterator moves one step. rem counts the screens
    // left and reaches 0 when the number is too high.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return fail("X display has no such screen");
    c->root = it.data->root;
    return c;
}

// xcb allocates replies with malloc and leaves them to the caller, hence free as the deleter.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

// The 0 (only_if_exists) makes the server create an unknown atom. Each call waits for its reply;
// if none comes, the result is XCB_ATOM_NONE, which property() treats as a missing property.
xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
    auto r = reply(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Interned once per connection, at the cost of one round trip per name. WM_TRANSIENT_FOR is
// predefined by the protocol and needs no request.
struct Atoms {
    xcb_atom_t clientList, wmPid, netWmName, utf8String, activeWindow, supportingCheck, transientFor;
    explicit Atoms(xcb_connection_t* c)
        : clientList(atom(c, "_NET_CLIENT_LIST")),
          wmPid(atom(c, "_NET_WM_PID")),
          netWmName(atom(c, "_NET_WM_NAME")),
          utf8String(atom(c, "UTF8_STRING")),
          activeWindow(atom(c, "_NET_ACTIVE_WINDOW")),
          supportingCheck(atom(c, "_NET_SUPPORTING_WM_CHECK")),
          transientFor(XCB_ATOM_WM_TRANSIENT_FOR) {}
};

// A property's raw bytes; none when the window or the property does not exist.
std::optional<std::string> property(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    // The length is in units of 4 bytes, so at most 65536 * 4 = 262144 bytes are read. With a null
    // error pointer xcb discards the error, and a destroyed window just gives a null reply.
    auto r = reply(xcb_get_property_reply(conn, xcb_get_property(conn, 0, window, prop, type, 0, 1 << 16), nullptr));
    // If the property exists with another type than requested, the reply names that type but
    // carries no bytes: the result is then an empty string, not nullopt.
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t prop, xcb_atom_t type) {
    auto bytes = property(conn, window, prop, type);
    // This also rejects the empty string that property() gives on a type mismatch.
    if (!bytes || bytes->size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes->data(), 4);
    return value;
}

std::vector<xcb_window_t> windowList(const std::string& bytes) {
    // Window ids take 4 bytes each in the client's byte order: 12 bytes give 3 ids, and a trailing
    // partial id is dropped.
    std::vector<xcb_window_t> out(bytes.size() / 4);
    // An empty list has no storage: memcpy must not see its null pointer.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::vector<xcb_window_t> children(xcb_connection_t* conn, xcb_window_t window) {
    auto r = reply(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
    if (!r) return {};
    const xcb_window_t* list = xcb_query_tree_children(r.get());
    // The list points into the reply, which is freed on return, so the ids are copied out first.
    return {list, list + xcb_query_tree_children_length(r.get())};
}

// Either property marks an application's window; the tree search uses this to tell clients from
// frames and helper windows. Presence is enough, the contents are not looked at.
bool isManaged(xcb_connection_t* conn, const Atoms& atoms, xcb_window_t window) {
    return property(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).has_value() ||
           property(conn, window, atoms.wmPid, XCB_ATOM_CARDINAL).has_value();
}

std::optional<WindowInfo> describe(xcb_connection_t* conn, const Atoms& atoms, xcb_window_t window) {
    // This first query doubles as the test that the window still exists. If it closes later on,
    // the queries below fail one by one and their fields keep their defaults.
    auto attributes = reply(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    if (!attributes) return std::nullopt;  // gone meanwhile
    WindowInfo info;
    info.id = window;
    info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    if (auto pid = cardinal(conn, window, atoms.wmPid, XCB_ATOM_CARDINAL)) info.pid = static_cast<pid_t>(*pid);
    if (auto name = property(conn, window, atoms.netWmName, atoms.utf8String)) {
        info.title = *name;
    } else if (auto legacy = property(conn, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY)) {
        // The older property is accepted in any text type and its bytes are copied unconverted, so
        // this title need not be UTF-8.
        info.title = *legacy;
    }
    if (auto cls = property(conn, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // WM_CLASS holds two NUL-terminated strings. For "xterm\0XTerm\0" split is 5, instance
        // becomes "xterm" and className "XTerm". Without a NUL the whole value is the instance and
        // className is left alone.
        const std::size_t split = cls->find('\0');
        info.instance = cls->substr(0, split);
        if (split != std::string::npos) {
            std::string rest = cls->substr(split + 1);
            info.className = rest.substr(0, rest.find('\0'));
        }
    }
    if (auto owner = cardinal(conn, window, atoms.transientFor, XCB_ATOM_WINDOW)) info.owned = *owner != 0;
    if (auto geometry = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr))) {
        info.width = geometry->width;
        info.height = geometry->height;
    }
    return info;
}

bool windowManagerRuns(xcb_connection_t* conn, xcb_window_t root, const Atoms& atoms) {
    // A window manager that follows the EWMH convention puts the id of its check window on the
    // root.
    auto check = cardinal(conn, root, atoms.supportingCheck, XCB_ATOM_WINDOW);
    return check.has_value() && *check != 0;
}

}  // namespace

Result<std::vector<WindowInfo>> ListTopLevelWindows() {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    xcb_connection_t* conn = (*c)->conn;
    const Atoms atoms(conn);

    std::vector<xcb_window_t> candidates;
    // An existing but empty client list is taken at its word and gives no windows; the tree is
    // searched only when the property is missing.
    if (auto list = property(conn, (*c)->root, atoms.clientList, XCB_ATOM_WINDOW)) {
        candidates = windowList(*list);
    } else {
        for (xcb_window_t top : children(conn, (*c)->root)) {
            if (isManaged(conn, atoms, top)) {
                candidates.push_back(top);
                continue;
            }
            // A window manager's frame holds the client one level down.
            for (xcb_window_t inner : children(conn, top)) {
                if (isManaged(conn, atoms, inner)) candidates.push_back(inner);
            }
        }
    }
    std::vector<WindowInfo> windows;
    for (xcb_window_t window : candidates) {
        // Windows that closed since the ids were read are left out.
        if (auto info = describe(conn, atoms, window)) windows.push_back(std::move(*info));
    }
    return windows;
}

// Returns the first match in listing order and stops there. A failed listing passes on its own
// error; notFoundMessage is used only when the listing worked and nothing matched.
Result<WindowInfo> FindTopLevelWindow(const std::function<bool(const WindowInfo&)>& match,
                                      const std::string& notFoundMessage) {
    auto windows = ListTopLevelWindows();
    if (!windows) return std::unexpected(windows.error());
    for (auto& window : *windows) {
        if (match(window)) return std::move(window);
    }
    return fail(notFoundMessage);
}

Result<WindowInfo> FindWindowByPid(pid_t pid) {
    // A pid of 0 matches nothing. Hidden windows and those with an owner, such as dialogs, are
    // skipped so that the main window is found.
    return FindTopLevelWindow([pid](const WindowInfo& w) { return pid != 0 && w.pid == pid && w.visible && !w.owned; },
                              fmt::format("no window with pid {} found", pid));
}

VoidResult ActivateWindow(WindowId window) {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    xcb_connection_t* conn = (*c)->conn;
    const Atoms atoms(conn);

    // Mapping comes first because the server refuses to focus a window that is not viewable. These
    // requests are unchecked: their errors are not reported to the caller.
    xcb_map_window(conn, window);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    if (windowManagerRuns(conn, (*c)->root, atoms)) {
        // Source 2: a request on the user's behalf, which window managers honour at once.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atoms.activeWindow;
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        // The event goes to the root window with the substructure masks because the window manager
        // listens there; sent to the window itself it would not reach it.
        xcb_send_event(conn, 0, (*c)->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        // With no window manager to ask, the focus is set directly; if the window later becomes
        // unviewable, the focus reverts to its parent.
        xcb_set_input_focus(conn, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // The requests above may still sit in the client's buffer, and disconnecting could lose them.
    // A reply proves that the server has processed them, not that the window now has the focus.
    auto sync = reply(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // flushes and waits
    if (!sync) return fail("X connection lost while activating a window");
    return {};
}

// Finding and activating use separate connections, so the window can close in between.
VoidResult ActivateProcessWindow(pid_t pid) {
    auto window = FindWindowByPid(pid);
    if (!window) return std::unexpected(window.error());
    return ActivateWindow(window->id);
}

}  // namespace morvik::platform
