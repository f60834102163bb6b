// SPDX-License-Identifier: Apache-2.0
#include "morvik/platform/open_uri.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace morvik::platform {
namespace {

using morvik::testing::TempDir;
using morvik::testing::Wide;

// Checks OpenUri through the real shell. FakeBrowser registers process_probe as the handler of web
// links, OpenUri passes a link on, and the probe appends the link as one line to a record file.
// Since the probe runs as a separate process, the tests read the result through Opened, which
// polls that file until enough lines are there. The FakeBrowser has to exist before the first
// OpenUri call and outlive the last read.
std::wstring besideThisSuite(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (std::filesystem::path(std::wstring(self, n)).parent_path() / name).wstring();
}

// A file that does not exist yet gives an empty string, so Opened can poll before the probe has
// written its first link.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A null name writes the key's default value, which is where the shell looks for a command. The
// size is in bytes and counts the closing zero: "abc" takes (3 + 1) * 2 = 8.
void setString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    if (::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot write the registry for the fake browser");
    }
    ::RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(handle);
}

// A fake browser: the handler of http and https links becomes the probe, which writes each link it
// is given to a file. It is registered machine-wide (HKEY_CLASSES_ROOT, which is what Wine's shell
// reads), in the test's own Wine prefix; Wine's own browser is told to try no browser of the
// machine Wine runs on.
class FakeBrowser {
public:
    FakeBrowser() {
        setString(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", L"Browsers", L"");
        // The shell puts the link in place of %1. The quotes around it keep a link with a blank in
        // one argument; the probe records only its third argument after the program name, so a
        // split link would lose its tail.
        const std::wstring command =
            L"\"" + besideThisSuite(L"process_probe.exe") + L"\" record \"" + record_.wstring() + L"\" \"%1\"";
        for (const wchar_t* scheme : {L"http", L"https"}) {
            const std::wstring open = std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open";
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (open + L"\\ddeexec").c_str());
            wchar_t old[1024];
            // In bytes, not characters: 1024 characters of two bytes give 2048.
            DWORD size = sizeof old;
            if (::RegGetValueW(HKEY_LOCAL_MACHINE, (open + L"\\command").c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old,
                               &size) == ERROR_SUCCESS) {
                // Has to be read before the line below overwrites it; the destructor writes it
                // back.
                saved_.emplace_back(open + L"\\command", old);
            }
            setString(HKEY_LOCAL_MACHINE, open + L"\\command", nullptr, command);
        }
    }
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;
    ~FakeBrowser() {
        for (const auto& [key, value] : saved_) setString(HKEY_LOCAL_MACHINE, key, nullptr, value);
    }

    // The links opened so far, waiting at most 30 s for `count` of them.
    std::string Opened(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string content;
        while (std::chrono::steady_clock::now() < deadline) {
            content = readAll(record_);
            // Counting newlines means that a link still being written is not taken as complete. On
            // timeout the content so far is returned, and the caller's check then shows it.
            if (static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return content;
    }

private:
    std::vector<std::pair<std::wstring, std::wstring>> saved_;
    TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::filesystem::path record_ = dir_.file("opened.txt");
};

TEST(WindowsOpenUri, WebLinksGoToTheUsersBrowserAsOneArgument) {
    const FakeBrowser browser;
    const std::string links[] = {"https://morvik.example/help?a=1&b=%20x y", "HTTP://localhost:8765/агент"};
    for (const auto& link : links) {
        const auto opened = OpenUri(link);
        ASSERT_TRUE(opened.has_value()) << link << ": " << opened.error().message();
    }
    const std::string record = browser.Opened(2);
    EXPECT_NE(record.find(links[0] + "\n"), std::string::npos) << record;
    // Only host and port are compared, which leaves open how the upper-case scheme and the
    // Cyrillic path arrive.
    EXPECT_NE(record.find("localhost:8765/"), std::string::npos) << record;
}

TEST(WindowsOpenUri, EverythingElseIsRefusedWithoutReachingTheShell) {
    const FakeBrowser browser;
    const std::vector<std::string> refused = {"", "no-scheme", "file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                                   "javascript:alert(1)", "ms-settings:", "mailto:a@b.example",
                                   std::string("https://x.example/\0.exe", 23)};
    for (const auto& link : refused) {
        EXPECT_FALSE(OpenUri(link).has_value()) << link;
    }
    const auto ftp = OpenUri("ftp://x.example/");
    ASSERT_FALSE(ftp.has_value());
    EXPECT_EQ(ftp.error().message(), "only http and https links are opened");
    // An accepted link after the refused ones gives Opened something to wait for, where an empty
    // record alone could just mean that a handler had not finished.
    ASSERT_TRUE(OpenUri("https://last.example/").has_value());
    EXPECT_EQ(browser.Opened(1), "https://last.example/\n");  // only the one web link
}

}  // namespace
}  // namespace morvik::platform
