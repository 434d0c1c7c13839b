/* Baseline of the page bridge: a bare WebKitGTK window whose page sends N script messages one
 * after the other, each answered at once by a reply handler; it prints the mean round trip in
 * milliseconds and ends. Usage: bare_bridge N */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html><body><script>"
    "const n = %d;"
    "(async () => {"
    "  const ipc = window.webkit.messageHandlers.ipc;"
    "  const start = performance.now();"
    "  for (let i = 0; i < n; i++) await ipc.postMessage('greet');"
    "  window.webkit.messageHandlers.done.postMessage(String((performance.now() - start) / n));"
    "})();"
    "</script></body></html>";

static gboolean on_ipc(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    (void)manager;
    (void)data;
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "1\"Hello, Ada!\"");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void on_done(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)data;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", text);
    fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", NULL);
    webkit_user_content_manager_register_script_message_handler(content, "done");
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), NULL);
    g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Baseline bridge");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    char* page = g_strdup_printf(kPage, n);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "http://localhost/");
    g_free(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
