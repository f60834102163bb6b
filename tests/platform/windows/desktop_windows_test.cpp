// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvik/platform/x11_windows.hpp"

namespace morvik::platform {
namespace {

constexpr wchar_t kClass[] = L"zarvoWindow";

// Top-level windows of this process: the main one, a hidden one and one owned by the main one.
class DesktopWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The class stays registered for the life of the process. Registration in later tests
        // fails because the name is taken, which does no harm, since the first registration still
        // serves.
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        ::RegisterClassExW(&wc);
        main_ = create(L"Морвик агент", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr);
        hidden_ = create(L"hidden", WS_OVERLAPPEDWINDOW, nullptr);
        // The main window has to exist first, because its handle is passed as the owner.
        owned_ = create(L"owned", WS_OVERLAPPEDWINDOW | WS_VISIBLE, main_);
        ASSERT_TRUE(main_ && hidden_ && owned_);
    }
    void TearDown() override {
        // The owned window goes first: destroying an owner also destroys the windows it owns,
        // which would leave owned_ stale. The null check matters because TearDown also runs after
        // a failed SetUp.
        for (HWND w : {owned_, hidden_, main_}) {
            if (w != nullptr) ::DestroyWindow(w);
        }
    }
    static HWND create(const wchar_t* title, DWORD style, HWND owner) {
        return ::CreateWindowExW(0, kClass, title, style, 50, 50, 400, 300, owner, nullptr, ::GetModuleHandleW(nullptr),
                                 nullptr);
    }
    // An id is the numeric value of the window handle, which lets results be matched with the
    // handles kept here.
    static WindowId idOf(HWND w) { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(w)); }
    static pid_t self() { return static_cast<pid_t>(::GetCurrentProcessId()); }

    HWND main_ = nullptr;
    HWND hidden_ = nullptr;
    HWND owned_ = nullptr;
};

TEST_F(DesktopWindowsTest, ListsTopLevelWindowsWithTitleClassProcessAndState) {
    const auto windows = ListTopLevelWindows();
    ASSERT_TRUE(windows.has_value()) << windows.error().message();
    // These point into the returned list, so it must stay alive and unchanged. Matching goes by id
    // because the list may also hold windows of other programs.
    const WindowInfo* mainInfo = nullptr;
    const WindowInfo* hiddenInfo = nullptr;
    const WindowInfo* ownedInfo = nullptr;
    for (const auto& w : *windows) {
        if (w.id == idOf(main_)) mainInfo = &w;
        if (w.id == idOf(hidden_)) hiddenInfo = &w;
        if (w.id == idOf(owned_)) ownedInfo = &w;
    }
    ASSERT_TRUE(mainInfo && hiddenInfo && ownedInfo);
    EXPECT_EQ(mainInfo->title, "Морвик агент");
    EXPECT_EQ(mainInfo->className, "zarvoWindow");
    EXPECT_EQ(mainInfo->pid, self());
    EXPECT_TRUE(mainInfo->visible);
    EXPECT_FALSE(mainInfo->owned);
    EXPECT_GT(mainInfo->width, 0);
    EXPECT_GT(mainInfo->height, 0);
    EXPECT_FALSE(hiddenInfo->visible);
    EXPECT_TRUE(ownedInfo->owned);
}

TEST_F(DesktopWindowsTest, FindsTheProcessMainWindowOnly) {
    // All three windows share this process id; the hidden and the owned one have to be passed
    // over.
    const auto found = FindWindowByPid(self());
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->id, idOf(main_));
    ::ShowWindow(main_, SW_HIDE);
    const auto hidden = FindWindowByPid(self());  // the owned window is visible but not a main window
    ASSERT_FALSE(hidden.has_value()) << hidden->title;
    EXPECT_EQ(hidden.error().message(), fmt::format("no window with pid {} found", self()));
    EXPECT_FALSE(FindWindowByPid(0).has_value());
    // A search with a caller's own condition does reach owned windows, unlike the search by
    // process id.
    const auto byTitle = FindTopLevelWindow([](const WindowInfo& w) { return w.title == "owned"; }, "none");
    ASSERT_TRUE(byTitle.has_value());
    EXPECT_EQ(byTitle->id, idOf(owned_));
}

TEST_F(DesktopWindowsTest, ActivationRestoresAndShowsTheWindow) {
    ::ShowWindow(main_, SW_MINIMIZE);
    // Without this check the later one would prove nothing if minimizing had failed.
    ASSERT_TRUE(::IsIconic(main_));
    ASSERT_TRUE(ActivateWindow(idOf(main_)).has_value());
    EXPECT_FALSE(::IsIconic(main_));
    EXPECT_TRUE(::IsWindowVisible(main_));

    ASSERT_TRUE(ActivateWindow(idOf(hidden_)).has_value());
    EXPECT_TRUE(::IsWindowVisible(hidden_));

    ::DestroyWindow(owned_);
    const WindowId gone = idOf(owned_);
    // Cleared so that TearDown does not destroy a handle that is already gone.
    owned_ = nullptr;
    EXPECT_FALSE(ActivateWindow(gone).has_value());
}

}  // namespace
}  // namespace morvik::platform
