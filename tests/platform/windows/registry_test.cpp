// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/registry.hpp"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::Wide;

// A key of the test's own under a hive and view, removed (with its parent) at the end.
class TestKey {
public:
    // Creates the key and any missing parents in the given view. view is 0 for the default or one
    // of the KEY_WOW64 flags, which are combined with the access rights. If creation fails the
    // constructor throws, so an existing TestKey holds an open key.
    TestKey(HKEY root, const std::string& path, REGSAM view) : root_(root), path_(path), view_(view) {
        const LSTATUS status = ::RegCreateKeyExW(root, Wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view,
                                                 nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) throw std::runtime_error("cannot create test key " + path);
    }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    // Deletion goes by path, not by handle, and needs the view used at creation, or it would look
    // for the key in the other view. It works only on a key without subkeys; this class adds
    // values alone.
    ~TestKey() {
        ::RegCloseKey(key_);
        ::RegDeleteKeyExW(root_, Wide(path_).c_str(), view_, 0);
    }
    // The length is in bytes with the closing zero: "64" is stored as 6 bytes and an empty value
    // as 2. The type can mark the same text as expandable.
    void SetString(const std::string& name, const std::string& value, DWORD type = REG_SZ) const {
        const std::wstring wide = Wide(value);
        ::RegSetValueExW(key_, Wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(wide.c_str()),
                         static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    }
    void SetDword(const std::string& name, DWORD value) const {
        ::RegSetValueExW(key_, Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }

private:
    // Root, path and view are kept for the destructor, which needs all three to name the key
    // again.
    HKEY root_;
    std::string path_;
    REGSAM view_;
    HKEY key_ = nullptr;
};

// The process id keeps suites running at the same time apart. Within one process the same leaf
// gives the same path, so a test can call this again to build the expected message.
std::string uniquePath(const std::string& leaf) {
    return "Software\\MorvikTest" + std::to_string(::GetCurrentProcessId()) + "\\" + leaf;
}

TEST(WindowsRegistry, ReadsStringValuesByNameWithoutRegardToCase) {
    const std::string path = uniquePath("AvPCM_nces_is1");
    const TestKey key(HKEY_CURRENT_USER, path, 0);
    key.SetString("InstallLocation", "C:\\Program Files\\Авест\\");
    key.SetString("DisplayVersion", "4.2 \"beta\"");
    key.SetString("Expandable", "%ProgramFiles%\\Avest", REG_EXPAND_SZ);
    key.SetString("Empty", "");
    key.SetDword("Number", 7);

    const auto opened = OpenRegistryKey(Hive::CurrentUser, path);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->GetStringValue("InstallLocation").value(), "C:\\Program Files\\Авест\\");
    EXPECT_EQ(opened->GetStringValue("displayversion").value(), "4.2 \"beta\"");
    EXPECT_EQ(opened->GetStringValue("Expandable").value(), "%ProgramFiles%\\Avest");  // as stored
    EXPECT_EQ(opened->GetStringValue("Empty").value(), "");
    // The value exists but is a number. A value of the wrong type is reported just like a missing
    // one.
    EXPECT_EQ(opened->GetStringValue("Number").error().message(), "registry value \"Number\" not found");
    EXPECT_EQ(opened->GetStringValue("Missing").error().message(), "registry value \"Missing\" not found");
}

TEST(WindowsRegistry, MissingKeyIsAnError) {
    const auto opened = OpenRegistryKey(Hive::CurrentUser, uniquePath("Nothing"));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "registry key " + uniquePath("Nothing") + " not found");
}

// An uninstall key is found in whichever view its installer wrote it; the 64-bit view wins when
// both hold it.
struct ViewCase {
    // Becomes the end of the key's path, so it must differ between cases, and labels failures.
    const char* name;
    bool in64;
    bool in32;
    const char* expected;  // DisplayVersion read, or null for "not found"
};

TEST(WindowsRegistry, FindsUninstallKeysInBothViews) {
    const ViewCase cases[] = {
        {"only64", true, false, "64"},
        {"only32", false, true, "32"},
        {"both", true, true, "64"},
        {"neither", false, false, nullptr},
    };
    for (const auto& c : cases) {
        const std::string path =
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorvikTest" + std::to_string(::GetCurrentProcessId()) + c.name;
        // Declared inside the loop, so the keys of one case are deleted before the next begins,
        // also when the loop continues early. A view the case leaves out stays empty.
        std::optional<TestKey> key64;
        std::optional<TestKey> key32;
        if (c.in64) key64.emplace(HKEY_LOCAL_MACHINE, path, KEY_WOW64_64KEY);
        if (c.in32) key32.emplace(HKEY_LOCAL_MACHINE, path, KEY_WOW64_32KEY);
        // The two views hold different text, so the value read tells which view was opened.
        if (key64) key64->SetString("DisplayVersion", "64");
        if (key32) key32->SetString("DisplayVersion", "32");

        const auto opened = OpenRegistryKey(Hive::LocalMachine, path);
        // Must come before the comparison below, since a null pointer can't be compared with a
        // string.
        if (c.expected == nullptr) {
            EXPECT_FALSE(opened.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().message();
        EXPECT_EQ(opened->GetStringValue("DisplayVersion").value(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace morvik::platform
