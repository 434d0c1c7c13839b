/* Baseline of the page bridge: a bare WebKitGTK window whose page sends script messages, each
 * answered at once by a reply handler.
 *
 * Usage: bare_bridge N        the page sends N messages one after the other, then the program
 *                             prints the mean round trip in milliseconds and ends.
 * With TESSALINE_AUTOMATION=1 the program waits instead for WebKitWebDriver to take over its view,
 * as the host does, so that both are timed by the same driver script. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* kTimedPage =
    "<!doctype html><html><body><script>"
    "const n = %d;"
    "(async () => {"
    "  const ipc = window.webkit.messageHandlers.ipc;"
    "  const start = performance.now();"
    "  for (let i = 0; i < n; i++) await ipc.postMessage('greet');"
    "  window.webkit.messageHandlers.done.postMessage(String((performance.now() - start) / n));"
    "})();"
    "</script></body></html>";

static const char* kDrivenPage = "<!doctype html><html><body>driven</body></html>";

static GtkWidget* g_view;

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

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
    (void)session;
    (void)data;
    return WEBKIT_WEB_VIEW(g_view);
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data) {
    (void)context;
    (void)data;
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    const char* automation_flag = getenv("TESSALINE_AUTOMATION");
    gboolean driven = automation_flag && strcmp(automation_flag, "1") == 0;

    WebKitWebContext* context = webkit_web_context_new();
    if (driven) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", NULL);
    webkit_user_content_manager_register_script_message_handler(content, "done");
    g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), NULL);
    g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Baseline bridge");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    g_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "is-controlled-by-automation", driven, NULL));
    gtk_container_add(GTK_CONTAINER(window), g_view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    char* page = driven ? g_strdup(kDrivenPage) : g_strdup_printf(kTimedPage, n);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(g_view), page, "http://localhost/");
    g_free(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
