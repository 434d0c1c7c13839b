#include "framework/gtk/script_dialogs.hpp"

#include <string>

#include "framework/gtk/application.hpp"
#include "framework/gtk/window.hpp"

namespace tessaline::framework::gtk {
namespace {

// The page waits for the answer while the main loop runs on: the dialog is answered from its
// response, not from a nested loop.
struct Pending {
    WebKitScriptDialog* script;
    GtkWidget* entry;  // the prompt's text field, or null
};

void on_response(GtkDialog* box, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(pending->script)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(pending->script, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // A cancelled prompt answers null, which WebKit gives when no text was set.
            if (accepted) webkit_script_dialog_prompt_set_text(pending->script, gtk_entry_get_text(GTK_ENTRY(pending->entry)));
            break;
        default:
            break;
    }
    webkit_script_dialog_close(pending->script);
    webkit_script_dialog_unref(pending->script);
    delete pending;
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
    auto* signal = static_cast<WindowSignal*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
    const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    const gchar* message = webkit_script_dialog_get_message(script);
    // The text is the page's: shown as plain text, never as markup or a format.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(signal->window->widget()), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message ? message : "");
    gtk_window_set_title(GTK_WINDOW(box), signal->app->context().configuration.product_name.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    auto* pending = new Pending{webkit_script_dialog_ref(script), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        pending->entry = gtk_entry_new();
        const gchar* preset = webkit_script_dialog_prompt_get_default_text(script);
        gtk_entry_set_text(GTK_ENTRY(pending->entry), preset ? preset : "");
        gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), pending->entry, FALSE, FALSE, 0);
    }
    g_signal_connect(box, "response", G_CALLBACK(on_response), pending);
    gtk_widget_show_all(box);
    return TRUE;
}

}  // namespace

void connect_script_dialogs(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window) {
    connect_window_signal(window->view(), "script-dialog", on_script_dialog, WindowSignal{&app, window});
}

}  // namespace tessaline::framework::gtk
