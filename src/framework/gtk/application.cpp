#include "framework/gtk/application.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/gtk/backend.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/drops.hpp"
#include "framework/gtk/navigation.hpp"
#include "framework/gtk/script_dialogs.hpp"
#include "framework/openable_address.hpp"
#include "framework/gtk/scheme_handler.hpp"
#include "framework/gtk/window.hpp"
#include "framework/main_thread.hpp"
#include "platform/diagnostics.hpp"
#include "platform/paths.hpp"

namespace tessaline::framework::gtk {
namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void main_poster(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

int on_command_line_signal(GApplication*, GApplicationCommandLine* line, gpointer app) {
    return static_cast<GtkApp*>(app)->on_command_line(line);
}

// What an ending host answers a second start, which then starts as the first instance.
constexpr int kHandOverRefused = 75;
// How often a second start whose hand-over failed starts again, and how long it waits first.
constexpr int kHandOverTries = 20;
constexpr auto kHandOverPause = std::chrono::milliseconds(100);

// Starts this program again with the same arguments, counting the tries in the environment.
void start_again(int argc, char** argv) {
    int tries = std::atoi(platform::env("TESSALINE_HAND_OVER_TRIES").value_or("0").c_str());
    if (tries >= kHandOverTries) return;
    ::setenv("TESSALINE_HAND_OVER_TRIES", std::to_string(tries + 1).c_str(), 1);
    std::this_thread::sleep_for(kHandOverPause);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer app) { return static_cast<GtkApp*>(app)->automation_view(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tessaline");
    webkit_application_info_set_version(info, 1, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

GtkApp::GtkApp(AppBuilder builder, ApplicationContext context)
    : builder_(std::move(builder)), context_(std::move(context)), bridge_key_(random_key()) {}

WindowPtr GtkApp::get_window(std::string_view label) {
    for (auto& w : windows_) {
        if (w->label() == label && w->alive()) return w;
    }
    return nullptr;
}

Result<void> GtkApp::emit(const std::string& event, const Json& payload) {
    return emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> GtkApp::emit_text(const std::string& event, std::string text) {
    post_to_main([this, event, text = std::move(text)] {
        for (auto& w : windows_) {
            if (w->alive() && w->view()) send_event(w->view(), event, text);
        }
    });
    return {};
}

Result<void> GtkApp::emit_texts(std::vector<EventText> events, std::function<void()> delivered) {
    if (events.empty()) {
        if (delivered) delivered();
        return {};
    }
    post_to_main([this, text = std::make_shared<const std::string>(events_text(events)), delivered = std::move(delivered)] {
        // delivered once the last page has run the call
        auto handled = std::make_shared<Handled>(std::move(delivered));
        for (auto& w : windows_) {
            if (w->alive() && w->view()) send_events(w->view(), text, handled);
        }
    });
    return {};
}

void GtkApp::emit_to(const GtkWindowHandle& window, const std::string& event, const Json& payload) {
    if (!window.alive() || !window.view()) return;
    send_event(window.view(), event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Result<void> GtkApp::open_url(const std::string& url) {
    // Every caller checks the address first; the one place that hands it to the system checks too.
    if (has_control_character(url)) return fail("the address holds a control character");
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        return fail(error ? error->message : "unknown error");
    }
    return {};
}

void GtkApp::exit(int code) {
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(code);
}

WebKitWebView* GtkApp::automation_view() {
    auto main = get_window("main");
    auto* handle = dynamic_cast<GtkWindowHandle*>(main.get());
    return handle ? handle->view() : nullptr;
}

void GtkApp::notify(WindowEvent& event) {
    for (auto& listener : builder_.window_listeners) listener(*this, event);
}

gboolean GtkApp::on_delete(GtkWindowHandle& window) {
    WindowEvent event{WindowEvent::Kind::CloseRequested, get_window(window.label())};
    notify(event);
    return event.close_prevented ? TRUE : FALSE;
}

void GtkApp::on_destroyed(GtkWindowHandle& window) {
    WindowEvent event{WindowEvent::Kind::Destroyed, get_window(window.label())};
    notify(event);
    window.forget();
}

Result<int> GtkApp::run(int argc, char** argv) {
    set_main_poster(main_poster);
    automation_ = platform::env("TESSALINE_AUTOMATION").value_or("") == "1";
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!builder_.find_plugin<SingleInstancePlugin>()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    // Driven hosts run side by side, unless a test of the second start asks for the hand-off.
    if (automation_ && platform::env("TESSALINE_SINGLE_INSTANCE").value_or("") != "1") {
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    }
    if (!g_application_id_is_valid(context_.configuration.identifier.c_str())) {
        return fail("invalid application identifier " + context_.configuration.identifier);
    }
    application_ = gtk_application_new(context_.configuration.identifier.c_str(), flags);
    g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line_signal), this);
    // Registered here, not inside the run, so that a bus that refuses the application is a
    // start-up failure with its report rather than a bare exit code (without any bus GLib runs
    // the application on, as a single instance).
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        // The name is held by a host that died before it answered: the name is free by now.
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
            platform::diagnostic("The running instance ended before it answered; starting as the first instance");
            start_again(argc, argv);
        }
        return fail(std::string("unable to register the application: ") + (error ? error->message : "unknown error"));
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(application_));
    int status = g_application_run(G_APPLICATION(application_), argc, argv);
    if (remote && status != 0) {
        // The running host is ending (it refused) or died before it answered: the arguments
        // reached no one, so this start becomes the first instance once the name is free.
        platform::diagnostic("The running instance did not take the hand-over; starting as the first instance");
        start_again(argc, argv);
    }
    return status;
}

void GtkApp::stop_taking_hand_overs() {
    refusing_hand_overs_ = true;
    // Giving the name up lets the next start be the first instance at once.
    GDBusConnection* bus = application_ ? g_application_get_dbus_connection(G_APPLICATION(application_)) : nullptr;
    if (bus == nullptr) return;
    g_autoptr(GVariant) released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", context_.configuration.identifier.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    (void)released;
}

int GtkApp::on_command_line(GApplicationCommandLine* line) {
    if (g_application_command_line_get_is_remote(line)) {
        if (refusing_hand_overs_) return kHandOverRefused;
        // A second start: its arguments come to us, and it ends with our answer (0).
        if (const auto* single = builder_.find_plugin<SingleInstancePlugin>(); single && single->on_second_instance) {
            int argc = 0;
            g_auto(GStrv) argv = g_application_command_line_get_arguments(line, &argc);
            std::vector<std::string> args(argv, argv + argc);
            const gchar* cwd = g_application_command_line_get_cwd(line);
            single->on_second_instance(*this, std::move(args), cwd ? cwd : "");
        }
        return 0;
    }
    if (!started_) {
        started_ = true;
        start_first_instance();
    }
    return 0;
}

void GtkApp::start_first_instance() {
    ::unsetenv("TESSALINE_HAND_OVER_TRIES");
    std::filesystem::path data = platform::web_data_dir();
    std::string base = data.string(), cache = (data / "cache").string();
    g_autoptr(WebKitWebsiteDataManager)
        manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(web_context_, context_);
    connect_downloads(web_context_);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    create_windows();

    if (builder_.setup) {
        auto result = builder_.setup(*this);
        if (!result) platform::diagnostic("setup failed: " + result.error());
    }
}

void GtkApp::create_windows() {
    WindowIcons icons(context_.window_icons);
    for (const auto& settings : context_.configuration.windows) {
        if (!settings.create) continue;
        auto window = std::make_shared<GtkWindowHandle>(settings);
        windows_.push_back(window);
        window->build(application_, web_context_, automation_, bridge_key_);
        icons.set_on(GTK_WINDOW(window->widget()));
        connect_window_signals(*this, window);
        connect_bridge(*this, window);
        connect_navigation(*this, window);
        connect_script_dialogs(*this, window);
        if (settings.drag_drop_enabled) connect_drops(*this, window);
        if (settings.visible) {
            gtk_widget_show_all(window->widget());
        } else {
            // Realised but hidden: the page loads and runs before the window is shown.
            gtk_widget_realize(window->widget());
            gtk_widget_show(GTK_WIDGET(window->view()));
        }
    }
}

Result<int> run_application(AppBuilder builder, ApplicationContext context, int argc, char** argv) {
    // Lives until the process ends: worker threads may still post to it.
    auto* app = new GtkApp(std::move(builder), std::move(context));
    return app->run(argc, argv);
}

}  // namespace tessaline::framework::gtk
