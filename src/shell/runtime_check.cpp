// SPDX-License-Identifier: Apache-2.0
#include "morvik/shell/runtime_check.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace morvik::shell {

namespace {

// Decides at start-up whether the web view library is installed and recent enough, and guides the
// user when it is not. CheckWebViewRuntime gets the installed version, compares it number by
// number with the configured minimum and returns it if it is sufficient. Otherwise the user's
// choice leads to an error, a hint about the console edition, or an installation attempt through
// DownloadAndRun. Lookup, dialogs, downloads, signature check, installer run and browser go
// through the functions in deps; the downloaded files are deleted here.
Result<std::vector<long>> VersionNumbers(std::string_view text) {
    // Anything after the first blank is ignored: "2.44.1 beta" counts as 2.44.1.
    if (auto blank = text.find(' '); blank != std::string_view::npos) text = text.substr(0, blank);
    std::vector<long> numbers;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        long n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // Each part must be digits to its end. This refuses "2..1", a trailing dot, "2a", numbers
        // too large for long, and "-1", which from_chars alone would accept. The message quotes
        // the text still left, so "2.x" reports 'x'.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n < 0) {
            return fail(fmt::format("'{}' is not a version", text));
        }
        numbers.push_back(n);
        if (dot == std::string_view::npos) break;
        text = text.substr(dot + 1);
    }
    return numbers;
}

// The caller treats these differently: Failed opens the download page and ends the start, while
// ExitedNonZero shows an error and lets it go on.
enum class InstallOutcome { Installed, ExitedNonZero, Failed };

struct Install {
    InstallOutcome outcome;
    // Filled in only for Failed.
    std::string error;
};

// Downloads the installer and its signature, checks it, runs it and deletes both files.
Install DownloadAndRun(const std::string& url, const std::string& path, const RuntimeCheckDeps& deps) {
    const std::string signature = path + ".p7s";
    const auto failed = [](std::string why) { return Install{InstallOutcome::Failed, std::move(why)}; };
    // Taken by the filesystem calls so that they report errors here instead of throwing; deleting
    // a file that was never written is harmless.
    std::error_code ec;
    // A download that failed part-way is not kept: it could never be run anyway.
    const auto discard = [&] {
        std::filesystem::remove(path, ec);
        std::filesystem::remove(signature, ec);
    };
    if (auto r = deps.download(url, path); !r) {
        discard();
        return failed(r.error().message());
    }
    if (auto r = deps.download(url + ".p7s", signature); !r) {
        discard();
        return failed(r.error().message());
    }
    // Must stay ahead of the permission change and the run: the file becomes executable only after
    // its signature was accepted.
    if (auto r = deps.verify(path, signature); !r) {
        discard();
        return failed(r.error().message());
    }
    // Replaces the permissions, so group and others lose theirs.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::fprintf(stderr, "Running installer: %s\n", path.c_str());
    auto exitCode = deps.run(path);
    // Both deletions are tried before the run's result is examined, so they happen however the run
    // ended. An error of the run is then reported ahead of a failed deletion.
    const bool removed = std::filesystem::remove(path, ec) && !ec;
    std::filesystem::remove(signature, ec);
    if (!exitCode) return failed(exitCode.error().message());
    if (!removed) return failed(fmt::format("cannot delete {}", path));
    return Install{*exitCode == 0 ? InstallOutcome::Installed : InstallOutcome::ExitedNonZero, {}};
}

// Opens an address in the browser; a failure is shown and ends start-up.
VoidResult OpenOrFail(const std::string& url, const RuntimeCheckDeps& deps) {
    if (auto opened = deps.openUrl(url); !opened) {
        deps.showError(RuntimeCheckMessages::Error, opened.error().message());
        return opened;
    }
    return {};
}

std::string Join(const std::string& folder, std::string_view name) {
    return (std::filesystem::path(folder) / std::string(name)).string();
}

}  // namespace

std::string RuntimeCheckMessages::InstallationRequired(std::string_view productDomain) {
    // This is a format string: the {} takes productDomain, and a literal brace added to the text
    // would have to be doubled.
    return fmt::format(
        "Для запуска этой версии приложения требуется библиотека WebKitGTK (пакет libwebkit2gtk-4.1-0 вашего "
        "дистрибутива). К сожалению, в Вашей системе эта библиотека не обнаружена, поэтому мы предлагаем следующие "
        "альтернативы:\n"
        " — Вариант 1: установить пакет libwebkit2gtk-4.1-0 средствами вашего дистрибутива (например, sudo apt "
        "install libwebkit2gtk-4.1-0) и запустить приложение снова; откроется страница с инструкцией.\n"
        " — Вариант 2: установить упрощённую (консольную) версию нашего приложения {}, в которой эта библиотека не "
        "используется: пакет morvik-console, команда morvik-console.\n\n"
        "Если же вам необходимы дополнительные пояснения, то можете закрыть это окошко, и позвоните в службу "
        "поддержки, будем рады помочь!\n",
        productDomain);
}

// Gives -1, 0 or 1 as a is lower than, equal to or higher than b, and fails if either is not a
// version.
Result<int> CompareRuntimeVersions(std::string_view a, std::string_view b) {
    auto left = VersionNumbers(a);
    if (!left) return std::unexpected(left.error());
    auto right = VersionNumbers(b);
    if (!right) return std::unexpected(right.error());
    // The shorter version is filled up with zeros, so "2.44" equals "2.44.0". Parts are compared
    // as numbers: "2.9" is lower than "2.10", which a text comparison would reverse.
    const std::size_t n = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < n; ++i) {
        const long x = i < left->size() ? (*left)[i] : 0;
        const long y = i < right->size() ? (*right)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

Result<std::string> CheckWebViewRuntime(const RuntimeCheckConfig& config, const RuntimeCheckDeps& deps) {
    auto installed = deps.locate();
    // A failed lookup ends the check with its error; a lookup that worked but found nothing goes
    // on to the dialog.
    if (!installed) return std::unexpected(installed.error());
    const std::string version = installed->value_or("");
    bool older = false;
    if (installed->has_value()) {
        // The comparison also fails when minimumVersion cannot be read, and the user is then asked
        // as if nothing were installed.
        auto compared = CompareRuntimeVersions(version, config.minimumVersion);
        if (compared && *compared >= 0) return version;  // usable
        older = compared.has_value();  // an unreadable version is treated as none
    }

    const std::string text = older ? std::string(RuntimeCheckMessages::UpdateRequired)
                                   : RuntimeCheckMessages::InstallationRequired(config.productDomain);
    const RuntimeChoice choice = deps.ask(RuntimeCheckMessages::MissingRequirements, text);
    if (choice == RuntimeChoice::Cancel) return fail(std::string(RuntimeCheckMessages::RuntimeNotInstalled));

    // Option 2: the console edition comes from the distribution's package; nothing is installed here,
    // so the user is told how, and this start ends without claiming anything was installed.
    if (choice == RuntimeChoice::InstallConsole) {
        deps.showError(RuntimeCheckMessages::ConsoleEdition, RuntimeCheckMessages::ConsoleHowTo);
        return fail(std::string(kConsoleOffered));
    }

    // Option 1: the runtime itself.
    Install done{InstallOutcome::Failed, "no runtime installer is configured"};
    if (!config.runtimeInstallerUrl.empty()) {
        done = DownloadAndRun(config.runtimeInstallerUrl, Join(config.tempDir, "webkitgtk-runtime-setup"), deps);
    }
    if (done.outcome == InstallOutcome::Failed) {
        // The instructions open; the window cannot be shown without the library, so this start ends.
        if (auto opened = OpenOrFail(config.runtimeDownloadPage, deps); !opened) return std::unexpected(opened.error());
        // An error even though the page opened, since nothing has been installed yet.
        return fail(std::string(RuntimeCheckMessages::RuntimeNotInstalled));
    }
    if (done.outcome == InstallOutcome::ExitedNonZero) {
        deps.showError(RuntimeCheckMessages::Error, RuntimeCheckMessages::FailedToInstall);
    }
    // Read before the installer ran: empty if no library was found then, otherwise the version
    // that was not accepted.
    return version;
}

}  // namespace morvik::shell
