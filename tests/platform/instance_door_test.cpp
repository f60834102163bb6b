// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/instance_door.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "morvik/testing/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvik::platform::AskInstanceToShow;
using morvik::platform::InstanceDoor;
using morvik::platform::InstanceDoorFolder;
using morvik::platform::InstanceDoorName;

namespace {

// A private runtime folder named by XDG_RUNTIME_DIR for each case.
class InstanceDoorTest : public ::testing::Test {
protected:
    // Sets exactly 0700, whatever the umask made of the new folder, because the door refuses a
    // folder that others can enter.
    void SetUp() override {
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    }
    // The order of these three members matters: runtime_ is built from tmp_, and env_ from
    // runtime_. They are destroyed in reverse, so the override goes before the folder does.
    morvik::testing::TempDir tmp_;
    const fs::path runtime_ = tmp_.path() / "run";
    morvik::testing::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.string()};
};

}  // namespace

TEST(InstanceDoorNames, FollowTheXServerNotTheSpelling) {
    struct Case {
        const char* display;
        const char* door;
    };
    // For ":183.0" the screen after the dot is dropped and the colon becomes an underscore:
    // "morvik-_183". A foreign host is kept, so "host.example:10.0" gives
    // "morvik-host.example_10". "::1:0" is the IPv6 loopback ::1 followed by display 0, and ":00"
    // shows that the number counts, not its digits. In "../../x" each slash turns into an
    // underscore, which keeps the result a single file name. The long row of digits must survive
    // although it fits no integer type.
    const Case cases[] = {
        // This machine's display 0, however DISPLAY names it: one door.
        {":0", "morvik-_0"},
        {":0.0", "morvik-_0"},
        {":0.1", "morvik-_0"},
        {"unix:0", "morvik-_0"},
        {"unix:0.0", "morvik-_0"},
        {"localhost:0", "morvik-_0"},
        {"localhost:0.0", "morvik-_0"},
        {"LOCALHOST:0", "morvik-_0"},
        {"127.0.0.1:0", "morvik-_0"},
        {"::1:0", "morvik-_0"},
        {"unix/:0", "morvik-_0"},
        {"tcp/localhost:0", "morvik-_0"},
        {":00", "morvik-_0"},
        {":183", "morvik-_183"},
        {":183.0", "morvik-_183"},
        // Another display, another host: another door.
        {":1", "morvik-_1"},
        {"host.example:10.0", "morvik-host.example_10"},
        {"host.example:10", "morvik-host.example_10"},
        // Not a display name: kept as spelt, never a path.
        {"../../x", "morvik-.._.._x"},
        {":x", "morvik-_x"},
        {":0.x", "morvik-_0.x"},
        {":99999999999999999999999", "morvik-_99999999999999999999999"},
        {"", "morvik-nodisplay"},
    };
    for (const auto& c : cases) EXPECT_EQ(InstanceDoorName(c.display), c.door) << "DISPLAY=" << c.display;
}

TEST_F(InstanceDoorTest, AKnockShowsTheWindowAndIsAnswered) {
    // Atomic because the callback runs while this thread is inside AskInstanceToShow.
    std::atomic<int> shown = 0;
    auto door = InstanceDoor::Open("morvik-_5", [&] { ++shown; });
    ASSERT_TRUE(door) << door.error().message();
    EXPECT_EQ((*door)->SocketPath(), runtime_ / "morvik-_5.sock");
    struct stat st {};
    ASSERT_EQ(::stat((*door)->SocketPath().c_str(), &st), 0);
    // The mask picks the bits for group and others: 0600 passes, 0660 leaves 060 and fails.
    EXPECT_EQ(st.st_mode & 077, 0U) << "the socket is open to other users";

    EXPECT_TRUE(AskInstanceToShow("morvik-_5"));
    EXPECT_TRUE(AskInstanceToShow("morvik-_5"));
    // Read at once, with no wait. That holds only if the door answers a knock after the callback
    // has run, not before.
    EXPECT_EQ(shown.load(), 2);
    // Another desktop's door is another door.
    EXPECT_FALSE(AskInstanceToShow("morvik-_6"));
    EXPECT_EQ(shown.load(), 2);
}

TEST_F(InstanceDoorTest, AnAgentIsFoundWhateverSpellingOfItsDisplayAStartHas) {
    std::atomic<int> shown = 0;
    auto door = InstanceDoor::Open(InstanceDoorName(":183.0"), [&] { ++shown; });
    ASSERT_TRUE(door) << door.error().message();
    // Grows with each spelling, so every knock must reach the first door's callback exactly once,
    // after the refused Open in the same round as well.
    int knocks = 0;
    for (const char* display : {":183", ":183.0", "unix:183", "localhost:183.0"}) {
        SCOPED_TRACE(display);
        // The second Open brings an empty callback. Had it taken over the door, the knock that
        // follows would leave the count behind.
        EXPECT_FALSE(InstanceDoor::Open(InstanceDoorName(display), [] {})) << "a second agent took a door";
        EXPECT_TRUE(AskInstanceToShow(InstanceDoorName(display)));
        EXPECT_EQ(shown.load(), ++knocks);
    }
    // The short limit bounds the wait for an agent that is not there.
    EXPECT_FALSE(AskInstanceToShow(InstanceDoorName(":184"), 500ms));
}

TEST_F(InstanceDoorTest, NobodyAnswersWithoutAnAgentAndAskingCreatesNothing) {
    const auto asked = AskInstanceToShow("morvik-_5", 500ms);
    ASSERT_FALSE(asked);
    EXPECT_NE(asked.error().message().find("no agent answers"), std::string::npos) << asked.error().message();
    // No socket, lock or other file may be left behind, or a mere question would look like a trace
    // of an agent.
    EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(InstanceDoorTest, OneHolderAtATimeAndAClosedDoorIsGone) {
    auto first = InstanceDoor::Open("morvik-_5", [] {});
    ASSERT_TRUE(first);
    // Both holders live in one process here. POSIX record locks belong to the process and would
    // let the second one in, so the door cannot rest on them alone.
    auto second = InstanceDoor::Open("morvik-_5", [] {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("another agent holds the door")) << second.error().message();
    // The refused holder did not disturb the first.
    EXPECT_TRUE(AskInstanceToShow("morvik-_5"));

    // Resets the pointer inside the result, which destroys the door. The result itself still
    // counts as a success, so it must not be used to reach the door after this.
    first->reset();
    EXPECT_FALSE(fs::exists(runtime_ / "morvik-_5.sock"));
    EXPECT_FALSE(AskInstanceToShow("morvik-_5", 500ms));
    // The name is free again once its holder is gone. This door is a temporary and closes at the
    // end of the statement.
    EXPECT_TRUE(InstanceDoor::Open("morvik-_5", [] {}));
}

TEST_F(InstanceDoorTest, ADeadAgentsSocketIsReplaced) {
    // A socket file nobody listens on, as a killed agent leaves it.
    const fs::path stale = runtime_ / "morvik-_5.sock";
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        // bind creates the socket file, and closing the descriptor does not remove it. Without a
        // listen call, every connect to it is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(fs::exists(stale));
    // The file alone does not count as an agent; someone has to answer.
    EXPECT_FALSE(AskInstanceToShow("morvik-_5", 500ms));

    std::atomic<int> shown = 0;
    // bind fails on a path that exists, so Open has to clear the dead file away first, while still
    // refusing when a living agent holds the door.
    auto door = InstanceDoor::Open("morvik-_5", [&] { ++shown; });
    ASSERT_TRUE(door) << door.error().message();
    EXPECT_TRUE(AskInstanceToShow("morvik-_5"));
    EXPECT_EQ(shown.load(), 1);
}

TEST_F(InstanceDoorTest, ASilentCallerDoesNotBlockTheDoor) {
    std::atomic<int> shown = 0;
    auto door = InstanceDoor::Open("morvik-_5", [&] { ++shown; });
    ASSERT_TRUE(door);
    // Connects and says nothing, or something else than a knock.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (*door)->SocketPath().c_str());
    // A connect succeeds as soon as the listener has queued it, so this does not show that the
    // door has taken the caller yet.
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const int wrong = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(wrong, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Five bytes, the newline included and no terminating zero: a complete line that is not the
    // expected word.
    ASSERT_EQ(::write(wrong, "hide\n", 5), 5);

    // Both odd callers are still connected and ahead in the queue. The longer limit leaves the
    // door time to get past them before it reaches this knock.
    EXPECT_TRUE(AskInstanceToShow("morvik-_5", 5000ms));
    // One, not two or three: neither the silence nor the wrong word may show the window.
    EXPECT_EQ(shown.load(), 1);
    ::close(silent);
    ::close(wrong);
}

TEST_F(InstanceDoorTest, AFolderOthersCanEnterIsRefused) {
    struct Case {
        const char* name;
        fs::perms perms;
    };
    // The modes are 0710 and 0707. The first gives the group nothing but passage, and that is
    // already too much.
    for (const Case& c : {Case{"group may enter", fs::perms::owner_all | fs::perms::group_exec},
                          Case{"everyone may write", fs::perms::owner_all | fs::perms::others_all}}) {
        fs::permissions(runtime_, c.perms, fs::perm_options::replace);
        // The argument allows the folder to be made when missing. It exists here, and being
        // allowed to create must not lead to its mode being quietly corrected.
        auto folder = InstanceDoorFolder(true);
        ASSERT_FALSE(folder) << c.name;
        EXPECT_NE(folder.error().message().find("open to other users"), std::string::npos) << folder.error().message();
        EXPECT_FALSE(InstanceDoor::Open("morvik-_5", [] {})) << c.name;
        EXPECT_FALSE(AskInstanceToShow("morvik-_5")) << c.name;
    }
    // A link in place of the folder is not followed.
    const fs::path link = tmp_.path() / "link";
    fs::create_directory_symlink(runtime_, link);
    // Makes the target private again after the loop, so the link itself is the only reason left
    // for a refusal.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // Lies on top of the fixture's override and ends before it, as the two are nested.
    const morvik::testing::ScopedEnv viaLink("XDG_RUNTIME_DIR", link.string());
    EXPECT_FALSE(InstanceDoorFolder(true));
}

// Without a usable XDG_RUNTIME_DIR the door's folder is morvik-<uid> in the temporary folder: made
// private when missing, and refused whenever it is not a private folder of this user.
TEST(InstanceDoorFallback, APrivateFolderOfTheUserInTheTemporaryFolder) {
    morvik::testing::TempDir tmp;
    // Handed in as the temporary folder, so the test never touches the real one, where the user's
    // own door may be.
    const fs::path base = tmp.path() / "tmp";
    fs::create_directories(base);
    // For user id 1000 this is morvik-1000.
    const fs::path fallback = base / ("morvik-" + std::to_string(::getuid()));
    // Unset, empty and relative values must all lead to the fallback; the XDG rules accept only an
    // absolute path.
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/run")}) {
        SCOPED_TRACE(runtime.value_or("unset"));
        const morvik::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
        // With false the function only looks, which is the way a caller that merely asks has to
        // use it.
        EXPECT_FALSE(InstanceDoorFolder(false, base)) << "asking creates nothing";
        EXPECT_FALSE(fs::exists(fallback));
        const auto made = InstanceDoorFolder(true, base);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(*made, fallback);
        struct stat st {};
        // lstat, because stat would follow a link and describe its target.
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_TRUE(InstanceDoorFolder(false, base)) << "found again";
        // The next value has to start with the folder missing, or its first check would find this
        // one.
        fs::remove_all(fallback);
    }

    const morvik::testing::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    // Private and owned by this user, so the case that links to it can fail only for being a link.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
    struct Case {
        const char* name;
        // Runs inside the loop, not when the table is built: all cases plant at the same path and
        // need it empty.
        std::function<void()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"group may enter",
         [&] {
             fs::create_directory(fallback);
             // Set in a second step because the umask may take bits away from a folder as it is
             // created.
             fs::permissions(fallback, fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
         },
         "open to other users"},
        {"everyone may write",
         [&] {
             fs::create_directory(fallback);
             fs::permissions(fallback, fs::perms::all, fs::perm_options::replace);
         },
         "open to other users"},
        {"a link to a private folder", [&] { fs::create_directory_symlink(elsewhere, fallback); }, "is not a folder"},
        {"a file", [&] { morvik::testing::WriteFile(fallback, "x"); }, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const auto folder = InstanceDoorFolder(true, base);
        ASSERT_FALSE(folder);
        EXPECT_NE(folder.error().message().find(c.reason), std::string::npos) << folder.error().message();
        // Removes a planted link without following it, so the folder it points to stays.
        fs::remove_all(fallback);
    }
    // Another user's folder, where this test may hand one over (as root, which CI runs as).
    if (::getuid() == 0) {
        fs::create_directory(fallback);
        fs::permissions(fallback, fs::perms::owner_all, fs::perm_options::replace);
        // The mode is already 0700, which leaves the owner as the only thing wrong.
        ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
        const auto folder = InstanceDoorFolder(true, base);
        ASSERT_FALSE(folder);
        EXPECT_NE(folder.error().message().find("belongs to another user"), std::string::npos)
            << folder.error().message();
    }
}
