/*
 * Builds and drives one application window: a GTK window holding a WebKit view whose content
 * manager injects the bridge script carrying the run's key and accepts "ipc" messages that expect
 * replies. build applies the window settings, creates the view on the given web context and loads
 * the page under kOrigin; connect_window_signals routes close requests and destruction to the app
 * and button presses to the handle. Most operations hand a lambda to act, while destroy and the
 * two queries check window_ themselves and fail with "window not found" once forget() has cleared
 * it. WindowIcons decodes PNG images into an icon list for a window.
 */
#include "framework/gtk/window.hpp"

#include "framework/gtk/application.hpp"
#include "framework/gtk/bridge_script.hpp"
#include "platform/paths.hpp"

namespace tessaline::framework::gtk {
namespace {

// The app's answer is returned unchanged: TRUE keeps GTK from destroying the window, FALSE lets
// the close go on.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* signal = static_cast<WindowSignal*>(data);
    return signal->app->on_delete(*signal->window);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* signal = static_cast<WindowSignal*>(data);
    signal->app->on_destroyed(*signal->window);
}

// Each press on the view is recorded before the page sees it, giving start_dragging the button,
// screen position and timestamp it needs; FALSE passes the press on to the web view.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    static_cast<WindowSignal*>(data)->window->record_press(event);
    return FALSE;
}

}  // namespace

void connect_window_signals(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window) {
    const WindowSignal data{&app, window};
    connect_window_signal(window->widget(), "delete-event", on_delete_event, data);
    connect_window_signal(window->widget(), "destroy", on_destroy, data);
    connect_window_signal(window->view(), "button-press-event", on_button_press, data);
}

// window_ and view_ are set here, so the operations below only work after build has run.
void GtkWindowHandle::build(GtkApplication* application, WebKitWebContext* context, bool automation, const std::string& bridge_key) {
    GtkWidget* window = gtk_application_window_new(application);
    window_ = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, settings_.title.c_str());
    gtk_window_set_default_size(w, settings_.width, settings_.height);
    gtk_window_set_resizable(w, settings_.resizable);
    gtk_window_set_decorated(w, settings_.decorations);
    gtk_window_set_keep_above(w, settings_.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, settings_.skip_taskbar);
    // The one skip_taskbar setting hides the window from both the taskbar and the pager.
    gtk_window_set_skip_pager_hint(w, settings_.skip_taskbar);
    gtk_window_set_accept_focus(w, settings_.focusable);
    gtk_window_set_focus_on_map(w, settings_.focus);
    gtk_window_set_deletable(w, settings_.closable);
    if (settings_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // GTK 3 cannot draw this shadow, so the setting is only recorded.
    shadow_ = settings_.shadow;
    // An RGBA visual, when the screen offers one, plus app-paintable so GTK paints no background,
    // together with the view's clear background below, let the page show through; without an RGBA
    // visual the window stays opaque.
    if (settings_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    std::string source = bridge_script(bridge_key);
    // Injected into the top frame only and at document start, so the bridge exists before the
    // page's own scripts run and no subframe receives the key.
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The name must match window.webkit.messageHandlers.ipc in the bridge script; the with-reply
    // form is what makes the script's postMessage return a promise.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

    // Only the window labelled "main" is marked as controlled by automation, and only when
    // automation was requested.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", automation && settings_.label == "main", nullptr));
    WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(web_settings, !settings_.javascript_disabled);
    webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
    // Developer tools turn on whenever TESSALINE_DEVTOOLS is set, whatever its value.
    webkit_settings_set_enable_developer_extras(web_settings, platform::env("TESSALINE_DEVTOOLS").has_value());
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    if (settings_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

    // Leading slashes are stripped so none doubles the slash that ends kOrigin: "/index.html",
    // "//index.html" and "index.html" all load kOrigin followed by "index.html".
    std::string url = settings_.url;
    while (!url.empty() && url.front() == '/') url.erase(0, 1);
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + url).c_str());
}

// x_root and y_root are screen coordinates, which gtk_window_begin_move_drag expects; fractional
// parts are dropped.
void GtkWindowHandle::record_press(const GdkEventButton* event) {
    last_button_ = event->button;
    last_x_ = static_cast<int>(event->x_root);
    last_y_ = static_cast<int>(event->y_root);
    last_time_ = event->time;
}

// After this, destroy, is_maximized and is_visible fail with "window not found" instead of
// touching the widgets.
void GtkWindowHandle::forget() {
    window_ = nullptr;
    view_ = nullptr;
}

Result<void> GtkWindowHandle::show() {
    return act([](GtkWindow* w) {
        gtk_widget_show_all(GTK_WIDGET(w));
        gtk_window_present(w);
    });
}

Result<void> GtkWindowHandle::hide() {
    return act([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

Result<void> GtkWindowHandle::close() {
    return act([](GtkWindow* w) { gtk_window_close(w); });
}

Result<void> GtkWindowHandle::destroy() {
    if (!window_) return fail("window not found");
    GtkWidget* w = window_;
    // Destroying the widget emits its destroy signal, which reaches on_destroy and so the app's
    // on_destroyed.
    gtk_widget_destroy(w);
    return {};
}

// Presenting a hidden window would show it; focusing must not (a second start during the splash).
Result<void> GtkWindowHandle::set_focus() {
    return act([](GtkWindow* w) {
        if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present(w);
    });
}

Result<void> GtkWindowHandle::set_decorations(bool on) {
    return act([on](GtkWindow* w) { gtk_window_set_decorated(w, on); });
}

// GTK 3 draws no shadow around an undecorated window; the flag is kept for the page's queries.
Result<void> GtkWindowHandle::set_shadow(bool on) {
    return act([this, on](GtkWindow*) { shadow_ = on; });
}

Result<void> GtkWindowHandle::minimize() {
    return act([](GtkWindow* w) { gtk_window_iconify(w); });
}

Result<void> GtkWindowHandle::maximize() {
    return act([](GtkWindow* w) { gtk_window_maximize(w); });
}

Result<void> GtkWindowHandle::unmaximize() {
    return act([](GtkWindow* w) { gtk_window_unmaximize(w); });
}

Result<bool> GtkWindowHandle::is_maximized() {
    if (!window_) return fail("window not found");
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
}

Result<bool> GtkWindowHandle::is_visible() {
    if (!window_) return fail("window not found");
    return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<void> GtkWindowHandle::set_size(int width, int height) {
    return act([width, height](GtkWindow* w) { gtk_window_resize(w, width, height); });
}

Result<void> GtkWindowHandle::set_min_size(int width, int height) {
    // A size request on the window acts as its minimum size.
    return act([width, height](GtkWindow* w) { gtk_widget_set_size_request(GTK_WIDGET(w), width, height); });
}

Result<void> GtkWindowHandle::set_resizable(bool on) {
    return act([on](GtkWindow* w) { gtk_window_set_resizable(w, on); });
}

Result<void> GtkWindowHandle::center() {
    return act([](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Without a primary monitor the first one is used; with no monitor at all the window is
        // left where it is.
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        // A work area starting at x 0 and 1920 wide with an 800-wide window gives x = 0 + (1920 -
        // 800) / 2 = 560.
        gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    });
}

Result<void> GtkWindowHandle::start_dragging() {
    return act([this](GtkWindow* w) {
        // A button of 0 means no press has been recorded yet, so no drag begins.
        if (last_button_ == 0) return;
        gtk_window_begin_move_drag(w, static_cast<gint>(last_button_), last_x_, last_y_, last_time_);
    });
}

// Each PNG gets its own loader; if a loader cannot be created the remaining images are not tried,
// while a PNG that fails to decode is only skipped.
WindowIcons::WindowIcons(const std::vector<std::string_view>& pngs) {
    for (std::string_view png : pngs) {
        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) break;
        bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
        // The loader is always closed, even after a failed write, and the image counts only when
        // both steps succeed.
        read = gdk_pixbuf_loader_close(loader, nullptr) && read;
        if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
            // The pixbuf belongs to the loader, which is freed at the end of this iteration, so
            // the list takes its own reference, released in the destructor.
            icons_ = g_list_append(icons_, g_object_ref(pixbuf));
        }
    }
}

WindowIcons::~WindowIcons() { g_list_free_full(icons_, g_object_unref); }

void WindowIcons::set_on(GtkWindow* window) const {
    // With no decoded icons the window's icon is left as it was.
    if (icons_) gtk_window_set_icon_list(window, icons_);
}

}  // namespace tessaline::framework::gtk
