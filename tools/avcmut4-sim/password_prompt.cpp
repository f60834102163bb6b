// SPDX-License-Identifier: Apache-2.0
#include "password_prompt.hpp"

#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

namespace avcmut4sim {
namespace {

// Gets a password either straight from the environment or from a modal GTK dialog. When a delay is
// configured as well, a timer fills in the dialog and presses OK through the same response path a
// user would take. The timer works on a structure in AskPassword's stack frame, so it must not
// outlive that call.
struct AutoAnswer {
    GtkWidget* dialog;
    GtkWidget* entry;
    std::string password;
    bool fired = false;
};

gboolean answerPrompt(gpointer data) {
    auto* answer = static_cast<AutoAnswer*>(data);
    // Tells AskPassword that the timer has run, as returning G_SOURCE_REMOVE destroys it.
    answer->fired = true;
    gtk_entry_set_text(GTK_ENTRY(answer->entry), answer->password.c_str());
    gtk_dialog_response(GTK_DIALOG(answer->dialog), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> AskPassword(const std::string& keyDescription, std::string& reason) {
    const char* preset = std::getenv("AVCMUT4_SIM_PASSWORD");
    const char* delay = std::getenv("AVCMUT4_SIM_PROMPT_SECONDS");
    if (preset != nullptr && delay == nullptr) return std::string(preset);

    g_set_prgname("AvCmUt4");
    // Unlike gtk_init, this returns false when no display can be opened instead of ending the
    // process.
    if (!gtk_init_check(nullptr, nullptr)) {
        reason = "Нет доступа к экрану для запроса пароля";
        return std::nullopt;
    }
    GtkWidget* dialog = gtk_dialog_new_with_buttons("AvCmUt4 — пароль личного ключа", nullptr, GTK_DIALOG_MODAL,
                                                    "Отмена", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    const std::string prompt = "Введите пароль личного ключа\n" + keyDescription;
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new(prompt.c_str()));
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show_all(dialog);

    AutoAnswer answer{dialog, entry, preset != nullptr ? preset : ""};
    guint timer = 0;
    if (preset != nullptr) {
        // Text that is not a number gives 0, so the answer comes as soon as the main loop runs.
        const unsigned seconds = static_cast<unsigned>(std::strtoul(delay, nullptr, 10));
        timer = g_timeout_add_seconds(seconds, answerPrompt, &answer);
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    // If the user answered first, the timer is still pending and would later use a destroyed
    // dialog. A timer that has fired is already gone and must not be removed again.
    if (timer != 0 && !answer.fired) g_source_remove(timer);
    std::optional<std::string> password;
    // Closing the window gives another response code and so counts as a cancel.
    if (response == GTK_RESPONSE_OK) {
        // Copied before the dialog is destroyed, because the entry owns this text.
        password = gtk_entry_get_text(GTK_ENTRY(entry));
    } else {
        reason = "Ввод пароля отменён пользователем";
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return password;
}

}  // namespace avcmut4sim
