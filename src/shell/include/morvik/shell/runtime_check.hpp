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

// The check's texts (UTF-8), in this system's words: the runtime is WebKitGTK from the distribution's
// package, the console edition is the morvik-console package.
struct RuntimeCheckMessages {
    static std::string InstallationRequired(std::string_view productDomain);
    static constexpr std::string_view UpdateRequired =
        "Установленная библиотека WebKitGTK устарела. Обновите пакет libwebkit2gtk-4.1-0 средствами вашего "
        "дистрибутива (например, sudo apt install --only-upgrade libwebkit2gtk-4.1-0) и запустите приложение снова.\n"
        " — Вариант 1: открыть страницу с инструкцией по установке.\n"
        " — Вариант 2: пользоваться консольной версией приложения: пакет morvik-console, команда morvik-console.";
    static constexpr std::string_view MissingRequirements = "Установка приложения не завершена";
    static constexpr std::string_view RuntimeNotInstalled = "Библиотека WebKitGTK не установлена";
    static constexpr std::string_view ConsoleEdition = "Консольная версия приложения";
    static constexpr std::string_view ConsoleHowTo =
        "Установите пакет morvik-console средствами вашего дистрибутива (например, sudo apt install morvik-console) и "
        "запускайте приложение командой morvik-console.";
    static constexpr std::string_view Error = "Ошибка";
    static constexpr std::string_view FailedToInstall = "Установка была прервана. Пожалуйста, попробуйте еще раз.";
    static constexpr std::string_view Option1 = "Вариант 1";
    static constexpr std::string_view Option2 = "Вариант 2";
    static constexpr std::string_view Cancel = "Отмена";
};

// Why start-up ends after option 2: the user was told how to get the console edition.
inline constexpr std::string_view kConsoleOffered =
    "the console edition was offered instead: install the morvik-console package and run morvik-console";

// Versions compare number by number from the left; a missing number counts as 0 and a channel
// name after a blank ("94.0.992.31 beta") is ignored. Fails for text that is not such a version.
Result<int> CompareRuntimeVersions(std::string_view a, std::string_view b);

enum class RuntimeChoice { InstallRuntime, InstallConsole, Cancel };

struct RuntimeCheckConfig {
    std::string minimumVersion = "2.38";
    // Option 1: the runtime's installer (empty: none, the download page is opened) and the page.
    std::string runtimeInstallerUrl;
    std::string runtimeDownloadPage;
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
