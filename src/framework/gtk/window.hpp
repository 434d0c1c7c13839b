#pragma once
// One window of the application: a GTK window holding one web view, operated on the main thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/context.hpp"
#include "framework/window.hpp"

namespace tessaline::framework::gtk {

class GtkApp;

class GtkWindowHandle final : public Window {
public:
    explicit GtkWindowHandle(const WindowSettings& settings) : settings_(settings) {}

    const std::string& label() const override { return settings_.label; }
    GtkWidget* widget() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool alive() const { return window_ != nullptr; }

    // Makes the window and its view and loads the page; the bridge script carries this run's key.
    void build(GtkApplication* application, WebKitWebContext* context, bool automation, const std::string& bridge_key);
    // The last press on the view: a drag the page starts begins from it.
    void record_press(const GdkEventButton* event);
    // The window is gone; every later operation fails.
    void forget();

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> close() override;
    Result<void> destroy() override;
    Result<void> set_focus() override;
    Result<void> set_decorations(bool on) override;
    Result<void> set_shadow(bool on) override;
    Result<void> minimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<bool> is_maximized() override;
    Result<bool> is_visible() override;
    Result<void> set_size(int width, int height) override;
    Result<void> set_min_size(int width, int height) override;
    Result<void> set_resizable(bool on) override;
    Result<void> center() override;
    Result<void> start_dragging() override;

private:
    template <class F>
    Result<void> act(F f) {
        if (!window_) return fail("window not found");
        f(GTK_WINDOW(window_));
        return {};
    }

    WindowSettings settings_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool shadow_ = true;
    guint last_button_ = 0;
    int last_x_ = 0, last_y_ = 0;
    guint32 last_time_ = 0;
};

// What a window's signal handler works on: the application and the window, owned by the connection.
struct WindowSignal {
    GtkApp* app;
    std::shared_ptr<GtkWindowHandle> window;
};

// Connects `handler` with its own copy of `data`, freed when the connection goes.
template <class Handler>
gulong connect_window_signal(gpointer instance, const char* signal, Handler handler, const WindowSignal& data) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new WindowSignal(data), [](gpointer d, GClosure*) { delete static_cast<WindowSignal*>(d); },
        G_CONNECT_DEFAULT);
}

// Close requests, the end of the window and presses on its view reach the application.
void connect_window_signals(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window);

// The app's icon in every size it comes in; the window manager picks the one it needs.
class WindowIcons {
public:
    explicit WindowIcons(const std::vector<std::string_view>& pngs);
    ~WindowIcons();
    WindowIcons(const WindowIcons&) = delete;
    WindowIcons& operator=(const WindowIcons&) = delete;
    void set_on(GtkWindow* window) const;

private:
    GList* icons_ = nullptr;
};

}  // namespace tessaline::framework::gtk
