// SPDX-License-Identifier: Apache-2.0
// The agent's files under Windows: UTF-8 paths reach the system as UTF-16, and a saved file is
// replaced in one step even while it is open.

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "morvik/core/conf_settings.hpp"
#include "morvik/core/files.hpp"
#include "morvik/core/log.hpp"
#include "morvik/platform/file_io.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Not representable in the ANSI code page, so a path that took the narrow route would fail.
const std::string kFolder = "Подпись документов";

fs::path wide(const std::string& utf8) {
    return platform::PathFromUtf8(utf8);
}

std::size_t entriesIn(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// Sets a variable of the process environment for one test (as UTF-16, so any text fits).
class ScopedWideEnv {
public:
    ScopedWideEnv(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
        wchar_t old[32768];
        const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), old, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(old, n);
        ::SetEnvironmentVariableW(name_.c_str(), value.c_str());
    }
    ~ScopedWideEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

class WindowsFiles : public ::testing::Test {
protected:
    WindowsFiles() { fs::create_directories(wide(folder())); }
    [[nodiscard]] std::string folder() const { return platform::Utf8FromPath(dir_.path()) + "/" + kFolder; }

    morvik::testing::TempDir dir_;
};

TEST_F(WindowsFiles, SavedLoginRoundTripsUnderACyrillicFolder) {
    const std::string auth = folder() + "/auth.json";
    ConfSettings store(auth);
    UserDataStruct data;
    data.UserName = "Иван Петров";
    data.LastSignDate = "2024.03.05 14:07:09";
    ASSERT_TRUE(store.Save(data));

    EXPECT_TRUE(fs::is_regular_file(wide(auth)));
    auto loaded = store.LoadConfig();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->UserName, "Иван Петров");
    EXPECT_EQ(entriesIn(wide(folder())), 1U) << "a temporary file was left beside the saved login";
}

// A save replaces the existing file and leaves nothing beside it.
TEST_F(WindowsFiles, SaveReplacesAnExistingFile) {
    const std::string auth = folder() + "/auth.json";
    ConfSettings store(auth);
    UserDataStruct data;
    data.UserName = "first";
    ASSERT_TRUE(store.Save(data));
    data.UserName = "second";
    auto saved = store.Save(data);
    ASSERT_TRUE(saved) << saved.error().message();

    EXPECT_THAT(morvik::testing::ReadFile(wide(auth)), HasSubstr("\"second\""));
    EXPECT_EQ(entriesIn(wide(folder())), 1U);
}

// Windows refuses to replace a file that another program holds open. The save then fails as a
// whole: the old content stays and the temporary file is gone.
TEST_F(WindowsFiles, SaveOverAFileHeldOpenFailsWithoutDamage) {
    const std::string auth = folder() + "/auth.json";
    ConfSettings store(auth);
    UserDataStruct data;
    data.UserName = "first";
    ASSERT_TRUE(store.Save(data));
    const std::string before = morvik::testing::ReadFile(wide(auth));
    {
        auto reader = platform::File::Open(auth, platform::FileAccess::Read);
        ASSERT_TRUE(reader) << reader.error().error.message();
        data.UserName = "second";
        auto saved = store.Save(data);
        ASSERT_FALSE(saved);
        EXPECT_THAT(saved.error().message(), StartsWith("replace " + auth + ": "));
    }
    EXPECT_EQ(morvik::testing::ReadFile(wide(auth)), before);
    EXPECT_EQ(entriesIn(wide(folder())), 1U) << "the temporary file was left behind";
}

TEST_F(WindowsFiles, LogAppendsUnderACyrillicFolder) {
    const std::string file = folder() + "/журналы/2024-03-05.csv";
    log::InitLogs(file);
    log::info("первая строка");
    log::InitLogs(file);  // opened again: appended to, no second header
    log::info("вторая строка");
    log::ResetToStderr();

    const std::string text = morvik::testing::ReadFile(wide(file));
    EXPECT_THAT(text, StartsWith("time; level; message; place; \n"));
    EXPECT_EQ(text.find("time; level"), text.rfind("time; level"));
    const auto first = text.find("; info; первая строка; ;\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("; info; вторая строка; ;\n", first), std::string::npos) << text;
}

TEST_F(WindowsFiles, AgentFolderUnderACyrillicFolder) {
    ScopedWideEnv env(L"LocalAppData", wide(folder()).wstring());
    auto paths = FilePathes::InitBasePathes();
    EXPECT_EQ(paths->GetTempDir(), folder() + "/" + AgentFolderName() + "/temp");
    EXPECT_TRUE(fs::is_directory(wide(paths->GetTempDir())));

    ASSERT_TRUE(paths->CreateFileUrlsForUpdateCerts("pki.example"));
    EXPECT_EQ(morvik::testing::ReadFile(wide(paths->GetFileUrlsForUpdateCertAbsPath())),
              CertificateUrlList("pki.example"));

    // A log with a Cyrillic name goes into the archive under its UTF-8 name.
    fs::create_directories(wide(paths->GetLogPath()));
    morvik::testing::WriteFile(wide(paths->GetLogPath() + "/отчёт.csv"), "time; level; message; place; \n");
    auto zip = paths->GetAllLogsInZipBytes(7);
    ASSERT_TRUE(zip) << zip.error().message();
    EXPECT_NE(zip->find("отчёт.csv"), std::string::npos);

    morvik::testing::WriteFile(wide(paths->GetTempDir() + "/файл.dat"), "x");
    paths->DeleteTempFiles();
    EXPECT_TRUE(fs::is_empty(wide(paths->GetTempDir())));
}

}  // namespace
}  // namespace morvik::core
