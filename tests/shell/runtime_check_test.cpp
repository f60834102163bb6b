// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/runtime_check.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "morvik/testing/fixture_servers.hpp"
#include "morvik/testing/support.hpp"

namespace morvik::shell {
namespace {

namespace fs = std::filesystem;
using morvik::testing::ReadFile;
using morvik::testing::TempDir;

TEST(RuntimeVersions, CompareNumberByNumber) {
    // want is the order of a against b: -1 for older, 0 for equal, 1 for newer.
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // Components compare as numbers, so 10.0 is above 9.99, where a text comparison would say the
    // opposite. A missing component counts as zero, so 2.38.0 equals 2.38, and a suffix such as
    // "beta" does not spoil the comparison.
    const Case cases[] = {
        {"2.38", "2.38", 0},         {"2.38.0", "2.38", 0},     {"2.37.9", "2.38", -1},
        {"2.50.6", "2.38", 1},       {"2.40.0 beta", "2.38", 1}, {"94.0.992.30", "94.0.992.31", -1},
        {"94.0.992.31", "94.0.992.31", 0}, {"10.0", "9.99", 1},
    };
    for (const auto& c : cases) {
        auto r = CompareRuntimeVersions(c.a, c.b);
        ASSERT_TRUE(r) << c.a;
        EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
    }
    // A component that is not a number, or an empty version, gives a failed result instead of an
    // order.
    EXPECT_FALSE(CompareRuntimeVersions("2.x", "2.38"));
    EXPECT_FALSE(CompareRuntimeVersions("", "2.38"));
}

// A loopback HTTP server (tests/fixtures/http_fixture.py) serving installers: shell scripts that
// leave a mark and exit with a given status, each with a ".p7s" file that the fake signature
// check accepts when it says "good".
class RuntimeCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(served_);
        fs::create_directories(downloads_);
        server_.emplace(served_, MORVIK_HTTP_FIXTURE);
        ASSERT_GT(server_->Port(), 0);

        config_.minimumVersion = "2.38";
        config_.runtimeDownloadPage = "https://webkit.example/download";
        config_.productDomain = "morvik.example";
        config_.tempDir = downloads_.string();

        deps_.locate = [this]() -> Result<std::optional<std::string>> {
            ++located_;
            return installed_;
        };
        deps_.ask = [this](std::string_view title, std::string_view text) {
            questions_.push_back(std::string(title) + "|" + std::string(text));
            return choice_;
        };
        deps_.showError = [this](std::string_view title, std::string_view text) {
            errors_.push_back(std::string(title) + "|" + std::string(text));
        };
        deps_.download = [real = DefaultRuntimeCheckDeps().download](const std::string& url, const std::string& path) {
            return real(url, path);
        };
        deps_.verify = [](const std::string&, const std::string& signature) -> VoidResult {
            if (ReadFile(signature) != "good") return fail("signature not trusted");
            return {};
        };
        deps_.run = DefaultRuntimeCheckDeps().run;
        deps_.openUrl = [this](const std::string& url) -> VoidResult {
            opened_.push_back(url);
            if (!browserWorks_) return fail("no browser");
            return {};
        };
    }

    std::string Url(const std::string& name) const { return server_->Url(name); }

    // The script leaves its mark in the temporary root, outside the downloads folder, so the mark
    // cannot make DownloadsEmpty false. Both streams are temporaries that close at the end of
    // their statements, so the files are complete before a check downloads them. Publishing a name
    // again replaces its script and signature.
    void Publish(const std::string& name, int exitStatus, const std::string& signature = "good") {
        std::ofstream(served_ / name) << "#!/bin/sh\necho ran > \"" << (tmp_.path() / ("ran-" + name)).string()
                                      << "\"\nexit " << exitStatus << "\n";
        std::ofstream(served_ / (name + ".p7s")) << signature;
    }
    // Marks are not removed between checks, so this tells whether the installer has run at some
    // time in this case, not whether the latest check ran it.
    bool Ran(const std::string& name) const { return fs::exists(tmp_.path() / ("ran-" + name)); }
    bool DownloadsEmpty() const { return fs::is_empty(downloads_); }

    // Declared before the two paths built from it, because members are initialised in order of
    // declaration.
    TempDir tmp_;
    fs::path served_ = tmp_.path() / "served";
    fs::path downloads_ = tmp_.path() / "downloads";
    // Empty until SetUp has made the folder it serves.
    std::optional<morvik::testing::FolderServer> server_;

    RuntimeCheckConfig config_;
    RuntimeCheckDeps deps_;
    std::optional<std::string> installed_;
    RuntimeChoice choice_ = RuntimeChoice::Cancel;
    bool browserWorks_ = true;
    int located_ = 0;
    std::vector<std::string> questions_, errors_, opened_;
};

// choice_ is still Cancel here, so a question would end in an error. The result is the version
// text as the locator gave it, with "3.0 beta" kept whole.
TEST_F(RuntimeCheckTest, AUsableRuntimeAsksNothing) {
    for (const char* version : {"2.38", "2.38.0", "2.50.6", "3.0 beta"}) {
        installed_ = version;
        auto r = CheckWebViewRuntime(config_, deps_);
        ASSERT_TRUE(r) << version;
        EXPECT_EQ(*r, version);
    }
    EXPECT_TRUE(questions_.empty());
}

TEST_F(RuntimeCheckTest, QuestionTextsForMissingAndOlderRuntimes) {
    installed_ = std::nullopt;
    (void)CheckWebViewRuntime(config_, deps_);
    installed_ = "2.37.99";
    (void)CheckWebViewRuntime(config_, deps_);
    ASSERT_EQ(questions_.size(), 2U);
    EXPECT_EQ(questions_[0], "Установка приложения не завершена|" + RuntimeCheckMessages::InstallationRequired("morvik.example"));
    EXPECT_NE(questions_[0].find("версию нашего приложения morvik.example, в которой"), std::string::npos);
    EXPECT_EQ(questions_[1], "Установка приложения не завершена|" + std::string(RuntimeCheckMessages::UpdateRequired));
    // This system's words: the library, its package and the console edition's package, nothing of Windows.
    for (const auto& question : questions_) {
        for (const char* word : {"WebKitGTK", "libwebkit2gtk-4.1-0", "morvik-console"}) {
            EXPECT_NE(question.find(word), std::string::npos) << word << " in " << question;
        }
        for (const char* word : {"Windows", "Microsoft", "WebView2"}) {
            EXPECT_EQ(question.find(word), std::string::npos) << word << " in " << question;
        }
    }
}

TEST_F(RuntimeCheckTest, LocatorFailureEndsStartUp) {
    // A failed lookup has to be passed on with its own message and must not be taken for a missing
    // runtime, which would ask a question.
    deps_.locate = []() -> Result<std::optional<std::string>> { return fail("library is damaged"); };
    auto r = CheckWebViewRuntime(config_, deps_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "library is damaged");
    EXPECT_TRUE(questions_.empty());
}

TEST_F(RuntimeCheckTest, CancelEndsStartUp) {
    choice_ = RuntimeChoice::Cancel;
    auto r = CheckWebViewRuntime(config_, deps_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Библиотека WebKitGTK не установлена");
}

TEST_F(RuntimeCheckTest, RuntimeOption) {
    choice_ = RuntimeChoice::InstallRuntime;
    struct Case {
        const char* what;
        std::string installer;  // "" = none configured
        int exitStatus;
        std::string signature;
        bool wantRun;
        std::vector<std::string> wantOpened;
        std::vector<std::string> wantErrors;
        bool wantStart;  // else start-up ends, saying the library is missing
    };
    const std::string page = "https://webkit.example/download";
    const std::string failed = "Ошибка|Установка была прервана. Пожалуйста, попробуйте еще раз.";
    const Case cases[] = {
        {"no installer configured", "", 0, "good", false, {page}, {}, false},
        {"installer succeeds", "ok.sh", 0, "good", true, {}, {}, true},
        {"installer exits non-zero", "bad.sh", 3, "good", true, {}, {failed}, true},
        {"download fails", "missing.sh", 0, "good", false, {page}, {}, false},
        {"signature refused", "forged.sh", 0, "forged", false, {page}, {}, false},
    };
    for (const auto& c : cases) {
        opened_.clear();
        errors_.clear();
        config_.runtimeInstallerUrl = c.installer.empty() ? "" : Url(c.installer);
        if (!c.installer.empty() && c.installer != "missing.sh") Publish(c.installer, c.exitStatus, c.signature);
        auto r = CheckWebViewRuntime(config_, deps_);
        ASSERT_EQ(r.has_value(), c.wantStart) << c.what;
        if (r) {
            EXPECT_EQ(*r, "") << c.what;
        } else {
            EXPECT_EQ(r.error().message(), "Библиотека WebKitGTK не установлена") << c.what;
        }
        EXPECT_EQ(!c.installer.empty() && Ran(c.installer), c.wantRun) << c.what;
        EXPECT_EQ(opened_, c.wantOpened) << c.what;
        EXPECT_EQ(errors_, c.wantErrors) << c.what;
        EXPECT_TRUE(DownloadsEmpty()) << c.what << ": downloads are removed";
    }
}

TEST_F(RuntimeCheckTest, RuntimeOptionWithoutBrowserEndsStartUp) {
    // No installer address is configured, so the check turns to the download page at once. The
    // browser's error is then both shown and returned.
    choice_ = RuntimeChoice::InstallRuntime;
    browserWorks_ = false;
    auto r = CheckWebViewRuntime(config_, deps_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no browser");
    EXPECT_EQ(errors_, std::vector<std::string>{"Ошибка|no browser"});
}

// Option 2 installs nothing here: it says how to get the console edition's package and ends this
// start, without a download and without claiming an installation.
TEST_F(RuntimeCheckTest, ConsoleOption) {
    choice_ = RuntimeChoice::InstallConsole;
    installed_ = "2.30";
    auto r = CheckWebViewRuntime(config_, deps_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kConsoleOffered);
    EXPECT_EQ(r.error().message().find("installed"), std::string::npos);
    EXPECT_EQ(errors_, std::vector<std::string>{"Консольная версия приложения|" +
                                                std::string(RuntimeCheckMessages::ConsoleHowTo)});
    EXPECT_NE(errors_[0].find("sudo apt install morvik-console"), std::string::npos);
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(DownloadsEmpty());
}

// Depends on the machine it runs on: WebKitGTK must be installed at 2.38 or later. The double star
// unwraps first the result and then the optional inside it.
TEST(RuntimeCheckPlatform, FindsTheInstalledWebKitGtk) {
    auto r = DefaultRuntimeCheckDeps().locate();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value()) << "WebKitGTK 4.1 is installed on the build machine";
    auto compared = CompareRuntimeVersions(**r, "2.38");
    ASSERT_TRUE(compared);
    EXPECT_GE(*compared, 0) << **r;
}

}  // namespace
}  // namespace morvik::shell
