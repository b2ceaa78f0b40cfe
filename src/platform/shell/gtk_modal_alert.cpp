#include <gtk/gtk.h>

#include "platform/proc/set_group_id.hpp"
#include "platform/shell/modal_alert.hpp"

namespace quenlith::platform::shell {
namespace {

// A value of a key=value log line, quoted so the line keeps one record per line.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

GtkModalAlertPresenter::GtkModalAlertPresenter(log::Logger logger) : logger_(std::move(logger)) {}

std::string GtkModalAlertPresenter::present(const ModalAlert& alert) {
    // GTK ends a process that holds a set-group-ID (the update helper, started holding the product's
    // group) instead of refusing: the group is given up for good first, an alert being the helper's
    // last word to its user, after which it asks Guardian nothing. A group that cannot be given up
    // shows no alert, as without a display.
    if (!proc::giveUpSetGroupID() || gtk_init_check(nullptr, nullptr) == FALSE) {
        logger_.error("event=alert_without_display title=" + quoted(alert.title) + " text=" + quoted(alert.text) +
                      " answer=" + kCloseButton);
        return kCloseButton;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               alert.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<gint>(i));
    }
    if (!alert.buttons.empty()) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
    // Over other applications' windows, as a program started in the background must be to be seen.
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending() != FALSE) {
        gtk_main_iteration();
    }
    if (response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()) {
        return alert.buttons[static_cast<std::size_t>(response)];
    }
    return kCloseButton;
}

} // namespace quenlith::platform::shell
