// SPDX-License-Identifier: Apache-2.0
#pragma once

// The web-view runtime check at start: when the web view's runtime (WebKitGTK here) is missing or
// older than the minimum version, the user chooses between installing it (option 1) and the
// console edition of the agent, which needs no web view (option 2).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvik/error.hpp"

namespace morvik::shell {

// The check's texts (UTF-8).
struct RuntimeCheckMessages {
    static std::string InstallationRequired(std::string_view productDomain);
    static constexpr std::string_view UpdateRequired =
        "Необходимо обновить среду выполнения WebView2. Нажмите Ok, чтобы загрузить и установить. Примечание: "
        "Программа установки загрузится автоматически, поэтому подождите.";
    static constexpr std::string_view MissingRequirements = "Установка приложения не завершена";
    static constexpr std::string_view Webview2NotInstalled = "Среда выполнения WebView2 не установлена";
    static constexpr std::string_view Error = "Ошибка";
    static constexpr std::string_view FailedToInstall = "Установка была прервана. Пожалуйста, попробуйте еще раз.";
    static constexpr std::string_view Option1 = "Вариант 1";
    static constexpr std::string_view Option2 = "Вариант 2";
    static constexpr std::string_view Cancel = "Отмена";
};

inline constexpr std::string_view kConsoleInstalled = "console application successfully installed";

// Versions compare number by number from the left; a missing number counts as 0 and a channel
// name after a blank ("94.0.992.31 beta") is ignored. Fails for text that is not such a version.
Result<int> CompareRuntimeVersions(std::string_view a, std::string_view b);

enum class RuntimeChoice { InstallRuntime, InstallConsole, Cancel };

struct RuntimeCheckConfig {
    std::string minimumVersion = "2.38";
    // Option 1: the runtime's installer (empty: none, the download page is opened) and the page.
    std::string runtimeInstallerUrl;
    std::string runtimeDownloadPage;
    // Option 2: the console edition's installer on the service's default host.
    std::string consoleInstallerUrl;
    std::string productDomain;
    std::string tempDir;  // where installers are downloaded
};

// What the check needs of the outside world; tests replace any of them.
struct RuntimeCheckDeps {
    // The installed runtime's version; nullopt when none is installed.
    std::function<Result<std::optional<std::string>>()> locate;
    // The question with three buttons; failing to show it counts as option 1.
    std::function<RuntimeChoice(std::string_view title, std::string_view text)> ask;
    std::function<void(std::string_view title, std::string_view text)> showError;
    // Downloads url into path (fails on transport errors and on HTTP statuses other than 2xx).
    std::function<VoidResult(const std::string& url, const std::string& path)> download;
    // Checks a downloaded installer against its detached signature before it may run.
    std::function<VoidResult(const std::string& file, const std::string& signature)> verify;
    // Runs a program and waits: its exit code.
    std::function<Result<int>(const std::string& path)> run;
    std::function<VoidResult(const std::string& url)> openUrl;
};

// The defaults: WebKitGTK found through the platform layer, GTK dialogs, HTTP downloads, signatures
// checked against the trusted signers of agent updates, installers run as programs.
RuntimeCheckDeps DefaultRuntimeCheckDeps();
// The build settings: minimum version, installer and download page addresses, product domain.
RuntimeCheckConfig DefaultRuntimeCheckConfig();

// The check. Returns the installed version (empty when none) when start-up may continue, or the
// error that ends start-up.
Result<std::string> CheckWebViewRuntime(const RuntimeCheckConfig& config, const RuntimeCheckDeps& deps);

}  // namespace morvik::shell
