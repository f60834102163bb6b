// SPDX-License-Identifier: Apache-2.0
// The runtime check's real dependencies: WebKitGTK through the platform layer, GTK dialogs, HTTP
// downloads, installer signatures, processes and the browser.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "morvik/core/http_download.hpp"
#include "morvik/core/update_agent.hpp"
#include "morvik/platform/environment.hpp"
#include "morvik/platform/open_uri.hpp"
#include "morvik/platform/process.hpp"
#include "morvik/platform/trust.hpp"
#include "morvik/platform/webkit_runtime.hpp"
#include "morvik/shell/runtime_check.hpp"
#include "morvik/shell/window_module.hpp"

namespace morvik::shell {

namespace {

// Gives false when GTK cannot be initialised, for instance without a display. Both dialogs call it
// first, and repeating it does no harm. Without the explicit class GDK would derive one from the
// program name with a capital first letter.
bool StartGtk() {
    g_set_prgname(kWindowClass);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    gdk_set_program_class(kWindowClass);
    return true;
}

// gtk_dialog_run's own loop has ended by the time this is called. Handling the pending events lets
// the destroyed dialog leave the screen before the caller starts a long download.
void FlushGtk() {
    while (gtk_events_pending() != FALSE) gtk_main_iteration();
}

RuntimeChoice AskWithGtk(std::string_view title, std::string_view text) {
    if (!StartGtk()) return RuntimeChoice::InstallRuntime;  // a question that cannot be shown counts as option 1
    // A string_view need not end in a NUL, so GTK gets a copy that does. Passing it through "%s"
    // keeps percent signs in the text literal.
    const std::string body(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    // GTK's predefined responses are negative, so positive ids cannot collide with them.
    enum { kOption1 = 1, kOption2 = 2 };
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(RuntimeCheckMessages::Option1).c_str(), kOption1);
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(RuntimeCheckMessages::Option2).c_str(), kOption2);
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(RuntimeCheckMessages::Cancel).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kOption1);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    FlushGtk();
    // Closing the window counts as Cancel. Anything else that is not option 2 falls to option 1,
    // as does a dialog that cannot be shown.
    switch (response) {
        case kOption2: return RuntimeChoice::InstallConsole;
        case GTK_RESPONSE_CANCEL:
        case GTK_RESPONSE_DELETE_EVENT: return RuntimeChoice::Cancel;
        default: return RuntimeChoice::InstallRuntime;
    }
}

// Falls back to stderr when there is no GTK, with explicit lengths because the views need not end
// in a NUL.
void ShowErrorWithGtk(std::string_view title, std::string_view text) {
    if (!StartGtk()) {
        std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                     text.data());
        return;
    }
    const std::string body(text);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    FlushGtk();
}

// A fresh file readable by the user only; an older file of the name is replaced.
VoidResult DownloadToFile(const std::string& url, const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // O_EXCL makes the call fail if something, even a symbolic link, has appeared at the path
    // since the removal. The mode has no execute bit; DownloadAndRun adds it after the signature
    // check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + path);
    VoidResult written;
    auto got = core::HttpGet(url, [&](std::string_view chunk) -> VoidResult {
        std::size_t done = 0;
        while (done < chunk.size()) {
            // write may take fewer bytes than offered: if 4096 of 16384 go out, the next round
            // continues at offset 4096.
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0) return fail("cannot write " + path);
            done += static_cast<std::size_t>(n);
        }
        return {};
    });
    ::close(fd);
    if (!got) return std::unexpected(got.error());
    // The status is looked at after the body has been written, so an error page may already be in
    // the file. DownloadAndRun deletes it when this fails.
    if (got->status < 200 || got->status > 299) return fail(fmt::format("{} answered HTTP {}", url, got->status));
    return {};
}

}  // namespace

RuntimeCheckDeps DefaultRuntimeCheckDeps() {
    RuntimeCheckDeps deps;
    deps.locate = platform::InstalledWebKitGtkVersion;
    deps.ask = AskWithGtk;
    deps.showError = ShowErrorWithGtk;
    deps.download = DownloadToFile;
    // The accepted signers come from the updater's default options, read at each check.
    deps.verify = [](const std::string& file, const std::string& signature) {
        return platform::VerifyDetachedSignature(file, signature, core::DefaultUpdateOptions().trustedSignersPem);
    };
    // An exit code other than 0 is a value here, not an error, which lets DownloadAndRun tell
    // ExitedNonZero from Failed.
    deps.run = [](const std::string& path) -> Result<int> {
        platform::ProcessSpec spec;
        spec.program = path;
        auto outcome = platform::RunProcess(spec);
        if (!outcome) return std::unexpected(outcome.error());
        return outcome->exitCode;
    };
    deps.openUrl = platform::OpenUri;
    return deps;
}

RuntimeCheckConfig DefaultRuntimeCheckConfig() {
    RuntimeCheckConfig config;
    config.minimumVersion = MORVIK_WEBKIT_MIN_VERSION;
    config.runtimeInstallerUrl = MORVIK_WEBKIT_INSTALLER_URL;
    config.runtimeDownloadPage = MORVIK_WEBKIT_DOWNLOAD_PAGE;
    config.productDomain = MORVIK_PRODUCT_DOMAIN;
    config.tempDir = platform::SystemTempDir();
    return config;
}

}  // namespace morvik::shell
