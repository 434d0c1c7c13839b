/*
 * Turns GTK drag-and-drop signals on a window's web view into events for that window's page, and
 * the window's configure events into resize events. File drags are recognised by the text/uri-list
 * target. For them, motion and leave are reported at once, while a drop only requests the URI
 * list, which arrives later in drag-data-received; there each local path enters the file-system
 * scope and the list is sent as window:drop. Every handler receives a WindowSignal holding the app
 * and the window.
 */
#include "framework/gtk/drops.hpp"

#include "common/json.hpp"
#include "framework/fs_scope.hpp"
#include "framework/gtk/application.hpp"
#include "framework/gtk/window.hpp"

namespace tessaline::framework::gtk {
namespace {

// Only drags that carry files concern the page; any other drag is the web view's own business.
bool carries_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        g_autofree gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        if (g_strcmp0(name, "text/uri-list") == 0) return true;
    }
    return false;
}

Json position(gint x, gint y) { return Json{{"x", x}, {"y", y}}; }

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    // Returning FALSE leaves non-file drags to the web view. For file drags the copy action is
    // reported and the page gets drag-over with an empty path list, since the paths are only read
    // once the drop happens.
    if (!carries_files(context)) return FALSE;
    auto* signal = static_cast<WindowSignal*>(data);
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    signal->app->emit_to(*signal->window, "window:drag-over", Json{{"paths", Json::array()}, {"position", position(x, y)}});
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (!carries_files(context)) return;
    auto* signal = static_cast<WindowSignal*>(data);
    signal->app->emit_to(*signal->window, "window:drag-leave", Json::object());
    // Stopping the emission keeps the web view's default handler from also handling this file
    // drag.
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!carries_files(context)) return FALSE;
    // The data arrives asynchronously in on_drag_data_received; returning TRUE claims the drop so
    // no other handler takes it.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint, guint time,
                           gpointer data) {
    if (!carries_files(context)) return;
    auto* signal = static_cast<WindowSignal*>(data);
    Json paths = Json::array();
    g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uri && *uri; ++uri) {
        // A URI that is not a local file gives no filename and is skipped, so the page only ever
        // receives local paths.
        g_autofree gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (!path) continue;
        allow_dropped_path(path);
        paths.push_back(path);
    }
    signal->app->emit_to(*signal->window, "window:drop", Json{{"paths", paths}, {"position", position(x, y)}});
    // The drop is finished as successful and as a copy, so the drag source is not asked to delete
    // its files.
    gtk_drag_finish(context, TRUE, FALSE, time);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* signal = static_cast<WindowSignal*>(data);
    signal->app->emit_to(*signal->window, "window:resized", Json{{"width", event->width}, {"height", event->height}});
    // FALSE lets other configure-event handlers run. The signal also fires when the window only
    // moves, so window:resized can repeat with an unchanged size.
    return FALSE;
}

}  // namespace

void connect_drops(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window) {
    const WindowSignal data{&app, window};
    GtkWidget* view = GTK_WIDGET(window->view());
    connect_window_signal(view, "drag-motion", on_drag_motion, data);
    connect_window_signal(view, "drag-leave", on_drag_leave, data);
    connect_window_signal(view, "drag-drop", on_drag_drop, data);
    connect_window_signal(view, "drag-data-received", on_drag_data_received, data);
    connect_window_signal(window->widget(), "configure-event", on_configure, data);
}

}  // namespace tessaline::framework::gtk
