// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/data_protection.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "morvik/platform/process.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::ReadFile;
using morvik::testing::ScopedEnv;
using morvik::testing::TempDir;

// Checks DataProtector from the outside: what it seals it can open again, which key it uses, and
// where that key is kept. The fixture gives each test its own temporary folder, and objects share
// a key when they are given the same path in it. The simple cases switch the Secret Service off,
// so their result rests on the key file alone. The cases that need a service write shell scripts,
// run them through RunProcess under dbus-run-session, and judge separate probe processes by their
// exit code and printed line.
class DataProtectionTest : public ::testing::Test {
protected:
    // Only names a place: the folders config/morvik are left for DataProtector to make, which lets
    // the permission test check the mode it gives them.
    [[nodiscard]] std::string keyPath(const std::string& name = "user.key") const {
        return dir_.file("config/morvik/" + name);
    }
    // Every call builds a new object, so a chained protector().Unprotect(...) has to get its key
    // from the file and not from the object that sealed.
    [[nodiscard]] DataProtector protector(const std::string& name = "user.key") const {
        return DataProtector(ProtectionKeyOptions{.trySecretService = false, .keyFilePath = keyPath(name)});
    }

    TempDir dir_;
};

TEST_F(DataProtectionTest, RoundTripsAnyData) {
    std::string binary;
    // The counter is an int because a char could never reach 256. The text then holds each byte
    // value once, zero and those above 127 included.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    const std::string cases[] = {"", "t", "eyJhbGciOiJIUzI1NiJ9.token.value", binary, std::string(100000, '\0')};
    auto sealer = protector();
    for (const auto& plain : cases) {
        auto sealed = sealer.Protect(plain);
        ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
        // The overhead does not depend on the text: the one-byte "t" gives 30 bytes. A change of
        // the sealed format has to change this number and the offsets in the damage test below.
        EXPECT_EQ(sealed->size(), plain.size() + 29);  // version, nonce, tag
        // A very short text may turn up in the sealed bytes by pure chance, and an empty one is
        // found in any string, so only the longer cases can show that the text is hidden.
        if (plain.size() > 8) {
            EXPECT_EQ(sealed->find(plain), std::string::npos);
        }
        auto opened = protector().Unprotect(*sealed);  // a fresh object reads the same key file
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
}

TEST_F(DataProtectionTest, SealingTheSameDataTwiceGivesDifferentResults) {
    // One object and one key seal both, so the difference has to come from a nonce chosen anew for
    // each call. A reused nonce would give equal results here.
    auto sealer = protector();
    auto first = sealer.Protect("same");
    auto second = sealer.Protect("same");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

TEST_F(DataProtectionTest, AnotherKeyCannotUnprotect) {
    auto sealed = protector("user.key").Protect("secret token");
    ASSERT_TRUE(sealed.has_value());
    // No other.key exists at this point, yet the expected answer is the wrong-key message and not
    // one about a missing file.
    auto opened = protector("other.key").Unprotect(*sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "protected data was changed or sealed with another key");
}

TEST_F(DataProtectionTest, ChangedOrTruncatedDataIsRejected) {
    auto sealer = protector();
    auto sealedOrError = sealer.Protect("secret token");
    ASSERT_TRUE(sealedOrError.has_value());
    const std::string sealed = *sealedOrError;

    struct Case {
        const char* what;
        std::string data;
    };
    // Flips the lowest bit of one byte in a copy. The length stays right, so a rejection must come
    // from the check of the content.
    auto flipped = [&](size_t at) {
        std::string copy = sealed;
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    // "secret token" has 12 bytes, so the sealed data has 12 + 29 = 41: version at 0, nonce at 1
    // to 12, ciphertext at 13 to 24, tag at 25 to 40. The cut to 28 bytes is one short of the bare
    // overhead.
    const Case cases[] = {
        {"version byte", flipped(0)},
        {"nonce", flipped(1)},
        {"ciphertext", flipped(13)},
        {"tag", flipped(sealed.size() - 1)},
        {"last byte cut", sealed.substr(0, sealed.size() - 1)},
        {"shorter than the overhead", sealed.substr(0, 28)},
        {"empty", ""},
        {"bytes appended", sealed + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(sealer.Unprotect(c.data).has_value()) << c.what;
    }
    // The same object still opens the untouched data after all the refusals, so a failed Unprotect
    // leaves its key usable.
    EXPECT_EQ(sealer.Unprotect(sealed).value_or("<failed>"), "secret token");
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndHoldsOneKey) {
    ASSERT_TRUE(protector().Protect("x").has_value());
    struct stat st {};
    ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is the bare 32-byte key with no header, so its size is all there is to check.
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(dir_.file("config/morvik").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No leftovers from writing it aside first.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("config/morvik")), {}), 1);
}

TEST_F(DataProtectionTest, DamagedKeyFileIsAnErrorAndIsKeptAsItIs) {
    // Nine bytes where a key has 32.
    dir_.write("config/morvik/user.key", "too short");
    auto sealed = protector().Protect("x");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_NE(sealed.error().message().find("key file is damaged"), std::string::npos);
    // Writing a fresh key over the damaged file would make everything sealed earlier impossible to
    // open, so the error must leave the file as found.
    EXPECT_EQ(ReadFile(keyPath()), "too short");
}

TEST_F(DataProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr int kThreads = 8;
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and nothing is reallocated under them.
    std::vector<std::string> sealed(kThreads);
    auto shared = protector();
    {
        // The block ends before the results are read, because leaving it joins the threads.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Half use their own object, half share one: both must end up with the same key.
                auto own = protector();
                auto& sealer = (i % 2 == 0) ? own : shared;
                // A failed Protect leaves an empty entry, which the check after the join then
                // reports for that thread.
                sealed[i] = sealer.Protect("token " + std::to_string(i)).value_or("");
            });
        }
    }
    // A new object reads the key that ended up in the file. A thread that had sealed with a key
    // that lost the race would show up as "<failed>".
    auto reader = protector();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(reader.Unprotect(sealed[i]).value_or("<failed>"), "token " + std::to_string(i));
    }
}

TEST_F(DataProtectionTest, WithoutASessionBusFallsBackToTheKeyFileQuickly) {
    // Points the session bus at a socket that nobody made. The optional lets the override end
    // before the test does.
    std::optional<ScopedEnv> noBus(std::in_place, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus"));
    // The clock covers construction as well as Protect, so it does not matter which of them tries
    // the bus.
    const auto started = std::chrono::steady_clock::now();
    DataProtector sealer(ProtectionKeyOptions{.trySecretService = true, .keyFilePath = keyPath()});
    auto sealed = sealer.Protect("x");
    const auto took = std::chrono::steady_clock::now() - started;
    noBus.reset();
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_TRUE(std::filesystem::exists(keyPath()));
    // Sealing alone would also succeed after a long wait for the bus; this limit is what makes a
    // slow fallback fail.
    EXPECT_LT(took, std::chrono::seconds(3));
}

// A real Secret Service (gnome-keyring in a private D-Bus session): the key lives there, no key
// file is made, and a second process finds the same key.
TEST_F(DataProtectionTest, KeepsTheKeyInARunningSecretService) {
    if (!FindOnPath("dbus-run-session") || !FindOnPath("gnome-keyring-daemon")) {
        GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
    }
    const std::string home = dir_.file("home");
    const std::string runtime = dir_.file("run");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // HOME and the XDG folders keep the keyring inside the temporary folder. The loop waits up to
    // 50 times 0.1 s for the service to own its name. The first probe run finds no sealed file and
    // makes it, the second opens it and prints the text. Exit 3 means the daemon failed, exit 4
    // the first probe.
    const std::string script = dir_.write("session.sh", R"(
export HOME=")" + home + R"(" XDG_DATA_HOME=")" + home + R"(/data" XDG_RUNTIME_DIR=")" +
                                                            runtime + R"("
printf 'keyring password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3
for i in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner     string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.1
done
")" + MORVIK_DATA_PROTECTION_PROBE + R"(" "$1" "$2" || exit 4
")" + MORVIK_DATA_PROTECTION_PROBE + R"(" "$1" "$2"
)");
    ProcessSpec spec;
    spec.program = "/bin/sh";
    // The "sh" fills $0, so "$@" is the script, the key path and the sealed path. The inner shell
    // takes the script and sees the two paths as $1 and $2.
    spec.args = {
        "-c", R"(exec dbus-run-session -- /bin/sh "$@" 2>/dev/null)", "sh", script, keyPath(), dir_.file("sealed")};
    spec.captureStdout = true;
    auto outcome = RunProcess(spec);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->exitCode, 0) << outcome->stdoutData;
    // The sealing run prints nothing on success, so exactly one line is due, from the opening run.
    EXPECT_EQ(outcome->stdoutData, "probe secret\n");
    EXPECT_FALSE(std::filesystem::exists(keyPath()));
}

// Without the Secret Service that keeps the user's key, the key is unavailable: nothing is sealed
// with a new one and nothing opens.
TEST_F(DataProtectionTest, KeyKeptByTheSecretServiceIsNeverReplaced) {
    // A file named like the key file with .keyring added marks the key as held by the service. It
    // is planted by hand, so this case needs no running service.
    dir_.write("config/morvik/user.key.keyring", "");
    DataProtector sealer(ProtectionKeyOptions{.trySecretService = false, .keyFilePath = keyPath()});
    auto sealed = sealer.Protect("x");
    ASSERT_FALSE(sealed.has_value());
    EXPECT_NE(sealed.error().message().find("kept by the Secret Service"), std::string::npos)
        << sealed.error().message();
    // Asked after the failed Protect, so it also shows that the attempt left no key behind in the
    // object.
    EXPECT_FALSE(sealer.KeyAvailable().has_value());
    EXPECT_FALSE(std::filesystem::exists(keyPath())) << "no second key";
}

// The saved login with a real Secret Service (gnome-keyring in a private D-Bus session) that is
// there on one run, gone on the next, then locked, then back: the token saved with it is never
// replaced by its sealed bytes, and opens again once the service is back.
TEST_F(DataProtectionTest, SavedLoginSurvivesASecretServiceThatComesAndGoes) {
    if (!FindOnPath("dbus-run-session") || !FindOnPath("gnome-keyring-daemon") || !FindOnPath("dbus-send")) {
        GTEST_SKIP() << "needs dbus-run-session, dbus-send and gnome-keyring-daemon";
    }
    const std::string home = dir_.file("home");
    const std::string runtime = dir_.file("run");
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // keyring: unlocked with its password; locked: started without it (the keyring exists by then).
    const std::string inner = dir_.write("inner.sh", R"(
mode=$1; shift
if [ "$mode" = keyring ]; then
  printf 'keyring password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 3
else
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 3
fi
for i in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner     string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.1
done
exec ")" + std::string(MORVIK_SAVED_LOGIN_PROBE) + R"(" "$@"
)");
    // Mode none runs the probe directly with a dead bus address; the others get a new bus and a
    // new daemon each time. Only files under the shared HOME carry the keyring from one step to
    // the next. The timeout turns a hanging session into a failed step.
    const std::string outer = dir_.write("outer.sh", R"(
export HOME=")" + home + R"(" XDG_DATA_HOME=")" + home + R"(/data" XDG_RUNTIME_DIR=")" + runtime + R"("
mode=$1; shift
if [ "$mode" = none ]; then
  DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-bus" exec ")" +
                                                 std::string(MORVIK_SAVED_LOGIN_PROBE) + R"(" "$@"
fi
exec timeout 60 dbus-run-session -- /bin/sh ")" + inner + R"(" "$mode" "$@"
)");
    // Runs one probe command in one mode and folds every outcome into a string, so a comparison
    // that fails also shows what went wrong. The user name picks both the key file and the saved
    // login, which keeps "user" and "other" apart.
    const auto step = [&](const std::string& mode, const std::string& user, std::vector<std::string> args) {
        ProcessSpec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", R"(exec /bin/sh "$@" 2>/dev/null)", "sh", outer, mode, keyPath(user + ".key"),
                     dir_.file(user + ".json")};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.captureStdout = true;
        auto outcome = RunProcess(spec);
        if (!outcome) return "run failed: " + outcome.error().message();
        if (outcome->exitCode != 0) return "exit " + std::to_string(outcome->exitCode) + ": " + outcome->stdoutData;
        std::string line = outcome->stdoutData;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    };
    // Matches only an error the probe itself printed while exiting with 0. A crash or a timeout
    // gives "exit N: ..." from step and does not pass for the expected refusal.
    const auto failed = [](const std::string& line) { return line.starts_with("error: "); };

    ASSERT_EQ(step("keyring", "user", {"save", "real token"}), "saved");
    ASSERT_EQ(step("keyring", "user", {"load"}), "real token");
    for (const char* mode : {"none", "locked"}) {
        SCOPED_TRACE(mode);
        // The key cannot be reached: the load fails instead of taking the sealed bytes for a token,
        // and a change (as the certificate checker makes) saves nothing.
        const std::string loaded = step(mode, "user", {"load"});
        EXPECT_TRUE(failed(loaded)) << loaded;
        const std::string changed = step(mode, "user", {"change"});
        EXPECT_TRUE(failed(changed)) << changed;
        // Checked after each mode, because a change could report an error and still have damaged
        // the saved login.
        EXPECT_EQ(step("keyring", "user", {"load"}), "real token");
    }
    EXPECT_FALSE(std::filesystem::exists(keyPath("user.key"))) << "no second key was made";

    // The other way round: a key file made while no Secret Service ran stays the key.
    ASSERT_EQ(step("none", "other", {"save", "file token"}), "saved");
    EXPECT_EQ(step("keyring", "other", {"change"}), "changed");
    // Would fail if the change made with the service running had moved the key into it, since this
    // step cannot reach the service.
    EXPECT_EQ(step("none", "other", {"load"}), "file token");
    EXPECT_EQ(step("keyring", "other", {"load"}), "file token");
}

}  // namespace
}  // namespace morvik::platform
