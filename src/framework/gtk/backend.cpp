/*
 * Runs the GTK and WebKit host that the shown code builds: it registers a GTK application, builds
 * one window and web view for each configured window, serves the page over the app scheme and
 * routes page calls to plugins or the host's command handler. run installs the main-thread poster
 * and registers the application. The first local command line then calls start_first_instance,
 * which creates the web context, scheme handler, download and automation hooks and the windows
 * with their signal handlers, and calls setup last. One GtkApp owns the per-run bridge key and the
 * window list, and SignalData blocks tie each window's handlers back to both. Work from other
 * threads reaches the windows only through post_to_main.
 */
#include "framework/gtk/backend.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/fs_scope.hpp"
#include "framework/gtk/bridge_script.hpp"
#include "framework/main_thread.hpp"
#include "framework/openable_address.hpp"
#include "framework/plugins.hpp"
#include "platform/diagnostics.hpp"
#include "platform/paths.hpp"
#include "runtime/task.hpp"

namespace tessaline::framework::gtk {
namespace {

// Every page is loaded under this prefix, and page calls, the scheme handler and the navigation
// policy all compare addresses against it.
constexpr const char* kOrigin = "app://localhost/";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// run installs this as the poster, so post_to_main lands here. The function is boxed on the heap
// because GLib passes one pointer. With a null context GLib uses the default context, running the
// function at once if this thread owns it and queuing it otherwise. The destroy notify frees the
// box after its single run.
void main_poster(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkApp;

// A fresh secret per run: the key the main frame's bridge signs its calls with.
std::string random_key() {
    // 16 random bytes become a 32-character lowercase hex key.
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling
        // from where it stopped. EINTR retries, and any other error or a zero return aborts rather
        // than run with a partial key.
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        // High nibble first, then low: the byte 0xA3 adds "a3".
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

// Hands one event to a page: name and payload travel as arguments, never as script text.
void send_event(WebKitWebView* view, const std::string& event, const std::string& payload_text) {
    // The dictionary becomes the named arguments of the script function, so the body reads event
    // and payload as variables and no JSON is spliced into script text. The floating variant from
    // g_variant_dict_end is handed straight to the call.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_text.c_str());
    static constexpr const char* body =
        "if (window.__TESSALINE_INTERNALS__) window.__TESSALINE_INTERNALS__.__emit(event, payload);";
    // No callback is passed, so the call is not awaited. A page without the internals object just
    // skips the emit.
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

// The app's icon in every size it comes in; the window manager picks the one it needs.
GList* window_icons(const std::vector<std::string_view>& pngs) {
    // The caller owns the returned list and one reference per pixbuf, and must free it with
    // g_list_free_full and g_object_unref, as start_first_instance does. If a loader can't be
    // created the loop stops. A PNG that fails to decode is skipped.
    GList* icons = nullptr;
    for (std::string_view png : pngs) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) break;
        bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
        // close runs even when write failed, and it runs before the && so it is never skipped. The
        // pixbuf is taken only when both steps succeeded.
        read = gdk_pixbuf_loader_close(loader, nullptr) && read;
        if (GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
            icons = g_list_append(icons, g_object_ref(pixbuf));
        }
        g_object_unref(loader);
    }
    return icons;
}

// Saved files go to the user's Download folder under their own name, never over an existing file
// and never outside that folder.
gboolean choose_download_destination(WebKitDownload* download, const gchar* suggested) {
    // With no Download folder resolved the download is cancelled. Returning TRUE tells WebKit this
    // handler made the destination decision.
    auto folder = resolve_directory("Download");
    if (!folder) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // A missing or empty suggestion becomes "download", so name is never empty and front() below
    // is valid.
    std::string name = suggested && *suggested ? suggested : "download";
    // Slashes, backslashes and control bytes become underscores so the name stays one path
    // component: "a/b\n.txt" becomes "a_b_.txt".
    for (char& c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    // Any leading dot gets an underscore in front: ".." becomes "_..", and ".profile" becomes
    // "_.profile", so nothing lands hidden or climbs out of the folder.
    if (name == "." || name == ".." || name.front() == '.') name = "_" + name;
    std::filesystem::path dir(*folder);
    std::error_code error;
    // Errors are kept in error and not thrown. A failure here shows up later, when the download is
    // written.
    std::filesystem::create_directories(dir, error);
    std::filesystem::path target = dir / name;
    std::string stem = target.stem().string(), ext = target.extension().string();
    // Numbering starts at 2 and goes before the extension: an existing "report.pdf" leads to
    // "report (2).pdf", then "report (3).pdf". "a.tar.gz" splits as "a.tar" plus ".gz" and gives
    // "a.tar (2).gz".
    for (int n = 2; std::filesystem::exists(target, error); ++n) target = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    // If the path can't become a file URI, no destination is set here.
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (uri) webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

// One configured window: its GTK window and the web view inside it. It is alive while window_ is
// set. on_destroyed calls forget, after which every act-based call returns "window not found"
// instead of touching destroyed widgets.
class GtkWindowHandle final : public Window {
public:
    GtkWindowHandle(GtkApp& app, const WindowSettings& settings) : app_(app), settings_(settings) {}

    const std::string& label() const override { return settings_.label; }
    GtkWidget* widget() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool alive() const { return window_ != nullptr; }

    void build(GtkApplication* application, WebKitWebContext* context, bool automation, const std::string& bridge_key);
    // Connected to the view's button-press-event, so the last press's button, root position and
    // time are at hand when the page later asks start_dragging to begin a move.
    void record_press(const GdkEventButton* event) {
        last_button_ = event->button;
        last_x_ = static_cast<int>(event->x_root);
        last_y_ = static_cast<int>(event->y_root);
        last_time_ = event->time;
    }

    Result<void> show() override { return act([](GtkWindow* w) { gtk_widget_show_all(GTK_WIDGET(w)); gtk_window_present(w); }); }
    Result<void> hide() override { return act([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
    Result<void> close() override { return act([](GtkWindow* w) { gtk_window_close(w); }); }
    // gtk_widget_destroy emits "destroy", whose handler ends in forget and clears window_, so the
    // widget is read into a local first.
    Result<void> destroy() override {
        if (!window_) return fail("window not found");
        GtkWidget* w = window_;
        gtk_widget_destroy(w);
        return {};
    }
    // Presenting a hidden window would show it; focusing must not (a second start during the splash).
    Result<void> set_focus() override {
        return act([](GtkWindow* w) {
            if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present(w);
        });
    }
    Result<void> set_decorations(bool on) override { return act([on](GtkWindow* w) { gtk_window_set_decorated(w, on); }); }
    // GTK 3 draws no shadow around an undecorated window; the flag is kept for the page's queries.
    Result<void> set_shadow(bool on) override { return act([this, on](GtkWindow*) { shadow_ = on; }); }
    Result<void> minimize() override { return act([](GtkWindow* w) { gtk_window_iconify(w); }); }
    Result<void> maximize() override { return act([](GtkWindow* w) { gtk_window_maximize(w); }); }
    Result<void> unmaximize() override { return act([](GtkWindow* w) { gtk_window_unmaximize(w); }); }
    Result<bool> is_maximized() override {
        if (!window_) return fail("window not found");
        return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
    }
    Result<bool> is_visible() override {
        if (!window_) return fail("window not found");
        return static_cast<bool>(gtk_widget_get_visible(window_));
    }
    Result<void> set_size(int width, int height) override {
        return act([width, height](GtkWindow* w) { gtk_window_resize(w, width, height); });
    }
    Result<void> set_min_size(int width, int height) override {
        return act([width, height](GtkWindow* w) { gtk_widget_set_size_request(GTK_WIDGET(w), width, height); });
    }
    Result<void> set_resizable(bool on) override { return act([on](GtkWindow* w) { gtk_window_set_resizable(w, on); }); }
    // Uses the primary monitor, else the first, and does nothing if neither exists. The work area
    // leaves out panels: area 0,0 1920x1040 and a window of 800x600 give a position of 560,220.
    Result<void> center() override {
        return act([](GtkWindow* w) {
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            if (!monitor) monitor = gdk_display_get_monitor(display, 0);
            if (!monitor) return;
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        });
    }
    // With no press recorded yet (button 0) nothing happens, and the result is still success.
    Result<void> start_dragging() override {
        return act([this](GtkWindow* w) {
            if (last_button_ == 0) return;
            gtk_window_begin_move_drag(w, static_cast<gint>(last_button_), last_x_, last_y_, last_time_);
        });
    }

    void forget() {
        window_ = nullptr;
        view_ = nullptr;
    }

private:
    // All window actions go through this helper: it fails when the window is gone, otherwise it
    // runs f on the GTK window right away.
    template <class F>
    Result<void> act(F f) {
        if (!window_) return fail("window not found");
        f(GTK_WINDOW(window_));
        return {};
    }

    GtkApp& app_;
    WindowSettings settings_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Overwritten from the window's settings in build.
    bool shadow_ = true;
    // Zero means no button press has been recorded on the view yet.
    guint last_button_ = 0;
    int last_x_ = 0, last_y_ = 0;
    guint32 last_time_ = 0;
};

// Both pickers are modal. gtk_native_dialog_run blocks until the user answers, and cancelling
// gives nullopt.
class GtkDialogs final : public Dialogs {
public:
    std::optional<std::vector<std::string>> pick_files(const WindowPtr& parent, const std::string& title,
                                                       const std::vector<FileFilter>& filters, bool multiple) override {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent_of(parent),
                                                                   GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
        for (const auto& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                // Each letter of an extension becomes a two-case bracket and other characters are
                // copied: "ics" gives "*.[iI][cC][sS]", and "mp3" gives "*.[mM][pP]3".
                std::string pattern = "*.";
                for (char c : ext) {
                    // Case-insensitive patterns: "ics" matches "x.ICS" too.
                    if (g_ascii_isalpha(c)) {
                        pattern += '[';
                        pattern += static_cast<char>(g_ascii_tolower(c));
                        pattern += static_cast<char>(g_ascii_toupper(c));
                        pattern += ']';
                    } else {
                        pattern += c;
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        std::optional<std::vector<std::string>> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // Accepting sets an empty vector first, so an accept that yields no filenames is an
            // empty list, not the cancel answer.
            picked.emplace();
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* it = files; it; it = it->next) {
                // Each filename is copied into the result and then freed. The list cells are freed
                // after the loop.
                picked->push_back(static_cast<char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
        }
        g_object_unref(dialog);
        return picked;
    }

    std::optional<std::string> pick_folder(const WindowPtr& parent, const std::string& title) override {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), parent_of(parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        std::optional<std::string> picked;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // A folder pick that yields no filename leaves the result empty, as a cancel does.
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                picked = name;
                g_free(name);
            }
        }
        g_object_unref(dialog);
        return picked;
    }

private:
    // A window that isn't a GtkWindowHandle, or whose widget is gone, gives a null parent, so the
    // dialog opens unparented.
    static GtkWindow* parent_of(const WindowPtr& parent) {
        auto* handle = dynamic_cast<GtkWindowHandle*>(parent.get());
        return handle && handle->widget() ? GTK_WINDOW(handle->widget()) : nullptr;
    }
};

// Settles one page call through WebKit's reply object, on the main thread, once. A call that
// nobody settled is rejected when its last holder lets go, so the page never waits forever.
class ScriptReply final : public Responder {
public:
    // Takes its own references on the reply and the JavaScript context. The destructor gives them
    // back on the main thread.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        // If the call was already settled, the exchange in send makes this a no-op. Otherwise the
        // page gets a rejection. Each posted send holds its own references, so releasing these
        // cannot free objects a pending answer still needs.
        send("0the host dropped this call without an answer");
        WebKitScriptMessageReply* reply = reply_;
        JSCContext* context = context_;
        post_to_main([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    // The first character tags the outcome, "1" then the JSON text for success and "0" then the
    // error text for failure: resolve("{\"a\":1}") sends "1{\"a\":1}".
    void resolve(std::string json_text) override { send("1" + json_text); }
    void reject(std::string error_text) override { send("0" + error_text); }

private:
    void send(std::string text) {
        // The atomic exchange lets only the first of resolve, reject or the destructor's rejection
        // through, even when these come from different threads.
        if (settled_.exchange(true)) return;
        // The posted task takes its own references, so it still works if this ScriptReply is
        // destroyed before the main loop runs it.
        WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
        JSCContext* context = JSC_CONTEXT(g_object_ref(context_));
        post_to_main([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> settled_{false};
};

// The AppHandle that host code and plugins use. It is created once by run_application and never
// deleted, so posted tasks that capture this stay valid.
class GtkApp final : public AppHandle {
public:
    GtkApp(AppBuilder builder, ApplicationContext context) : builder_(std::move(builder)), context_(std::move(context)) {}

    WindowPtr get_window(std::string_view label) override {
        for (auto& w : windows_) {
            if (w->label() == label && w->alive()) return w;
        }
        return nullptr;
    }

    Result<void> emit(const std::string& event, const Json& payload) override {
        return emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    // Posting lets any thread emit while windows_ is only walked on the main thread. Success is
    // returned before any page has the event.
    Result<void> emit_text(const std::string& event, std::string text) override {
        post_to_main([this, event, text = std::move(text)] {
            for (auto& w : windows_) {
                if (w->alive() && w->view()) send_event(w->view(), event, text);
            }
        });
        return {};
    }

    // An event for the page of one window only (its own drags, drops and size).
    void emit_to(const GtkWindowHandle& window, const std::string& event, const Json& payload) {
        if (!window.alive() || !window.view()) return;
        send_event(window.view(), event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    void connect_drops(const std::shared_ptr<GtkWindowHandle>& window);

    // The message is copied out before the error is cleared, which frees it.
    Result<void> open_url(const std::string& url) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            return fail(text);
        }
        return {};
    }

    Dialogs& dialogs() override { return dialogs_; }

    // _Exit skips destructors and atexit handlers, so the standard streams are flushed by hand
    // first.
    [[noreturn]] void exit(int code) override {
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(code);
    }

    Result<int> run(int argc, char** argv);

    // Signal handlers.
    void on_command_line(GApplicationCommandLine* line);
    void on_script_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply);
    gboolean on_delete(GtkWindowHandle& window);
    void on_destroyed(GtkWindowHandle& window);
    void serve(WebKitURISchemeRequest* request);
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    WebKitWebView* automation_view();

private:
    void start_first_instance();
    void notify(WindowEvent& event) {
        for (auto& listener : builder_.window_listeners) listener(*this, event);
    }

    AppBuilder builder_;
    ApplicationContext context_;
    GtkApplication* application_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::shared_ptr<GtkWindowHandle>> windows_;
    GtkDialogs dialogs_;
    bool started_ = false;
    bool automation_ = false;
    // Each GtkApp draws its own key at construction. build injects it into every window's bridge
    // script, and on_script_message checks calls against it.
    std::string bridge_key_ = random_key();
};

// Ties a window to the app for C signal callbacks, holding a shared_ptr so the handle outlives its
// widgets. One block per window serves several handlers. Only the connection that carries a free
// function deletes it, so it is freed once.
struct SignalData {
    GtkApp* app;
    std::shared_ptr<GtkWindowHandle> window;
};

// The content manager, with the bridge script and the "ipc" handler, must exist before the view is
// created with it. The page URL is loaded only at the end, after settings and packing.
void GtkWindowHandle::build(GtkApplication* application, WebKitWebContext* context, bool automation,
                            const std::string& bridge_key) {
    GtkWidget* window = gtk_application_window_new(application);
    window_ = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, settings_.title.c_str());
    gtk_window_set_default_size(w, settings_.width, settings_.height);
    gtk_window_set_resizable(w, settings_.resizable);
    gtk_window_set_decorated(w, settings_.decorations);
    gtk_window_set_keep_above(w, settings_.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, settings_.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, settings_.skip_taskbar);
    gtk_window_set_accept_focus(w, settings_.focusable);
    gtk_window_set_focus_on_map(w, settings_.focus);
    gtk_window_set_deletable(w, settings_.closable);
    if (settings_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    shadow_ = settings_.shadow;
    if (settings_.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string source = bridge_script(bridge_key);
    // Injected into the top frame only, at document start, so the key is in place before page
    // scripts run and no subframe receives it.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The name "ipc" pairs with the "script-message-with-reply-received::ipc" connection in
    // start_first_instance.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);

    // Only the main window's view is marked as automated, matching automation_view, which hands a
    // session the main view.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", automation && settings_.label == "main",
                                         nullptr));
    // The view keeps the manager, so this local reference is dropped.
    g_object_unref(content);
    WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(web_settings, !settings_.javascript_disabled);
    webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
    // Developer tools turn on when TESSALINE_DEVTOOLS is set to any value.
    webkit_settings_set_enable_developer_extras(web_settings, platform::env("TESSALINE_DEVTOOLS").has_value());
    webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
    if (settings_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

    std::string url = settings_.url;
    while (!url.empty() && url.front() == '/') url.erase(0, 1);
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + url).c_str());
}

Result<int> GtkApp::run(int argc, char** argv) {
    // Installed before anything can post, so worker threads started by later setup code have a
    // poster.
    set_main_poster(main_poster);
    automation_ = platform::env("TESSALINE_AUTOMATION").value_or("") == "1";
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without a SingleInstancePlugin every start runs as its own process.
    if (!builder_.find_plugin<SingleInstancePlugin>()) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    // Driven hosts run side by side, unless a test of the second start asks for the hand-off.
    if (automation_ && platform::env("TESSALINE_SINGLE_INSTANCE").value_or("") != "1") {
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    }
    if (!g_application_id_is_valid(context_.configuration.identifier.c_str())) {
        return fail("invalid application identifier " + context_.configuration.identifier);
    }
    application_ = gtk_application_new(context_.configuration.identifier.c_str(), flags);
    // The handler always answers 0, which a forwarding second start takes as its exit status.
    g_signal_connect(application_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) -> int {
                         static_cast<GtkApp*>(self)->on_command_line(line);
                         return 0;
                     }),
                     this);
    // Registered here, not inside the run, so that a missing session bus is a start-up failure
    // with its report rather than a bare exit code.
    GError* error = nullptr;
    // Registering before the run turns a refused registration into an error result with GLib's
    // message.
    if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return fail("unable to register the application: " + text);
    }
    int status = g_application_run(G_APPLICATION(application_), argc, argv);
    return status;
}

// A remote line is a second start whose arguments were forwarded to this process. A local line is
// this process's own start, and started_ lets the first instance start only once.
void GtkApp::on_command_line(GApplicationCommandLine* line) {
    if (g_application_command_line_get_is_remote(line)) {
        // A second start: its arguments come to us, and it ends with our answer (0).
        if (const auto* single = builder_.find_plugin<SingleInstancePlugin>(); single && single->on_second_instance) {
            int argc = 0;
            gchar** argv = g_application_command_line_get_arguments(line, &argc);
            std::vector<std::string> args(argv, argv + argc);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(line);
            single->on_second_instance(*this, std::move(args), cwd ? cwd : "");
        }
        return;
    }
    if (!started_) {
        started_ = true;
        start_first_instance();
    }
}

// The scheme handler is registered before any window loads, so the first request is served. setup
// runs last, once every window exists.
void GtkApp::start_first_instance() {
    std::filesystem::path data = platform::web_data_dir();
    std::string base = data.string(), cache = (data / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                       "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The web context keeps the data manager, so the local reference is dropped.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // The app scheme is marked secure and CORS-enabled so the page counts as a secure origin and
    // may make cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    webkit_web_context_register_uri_scheme(
        web_context_, "app",
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
        nullptr);
    // Each download gets its own decide-destination handler, which picks the file name in the
    // Download folder.
    g_signal_connect(web_context_, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         g_signal_connect(download, "decide-destination",
                                          G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                                              return choose_download_destination(d, suggested);
                                          }),
                                          nullptr);
                     }),
                     nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        // In automation runs, each session gets the application name and version and asks for
        // views through automation_view.
        g_signal_connect(web_context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "tessaline");
                             webkit_application_info_set_version(info, 1, 1, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                                                  return static_cast<GtkApp*>(app)->automation_view();
                                              }),
                                              self);
                         }),
                         this);
    }

    // One icon list is shared by all windows and freed after the loop. Each window takes its own
    // references on the icons.
    GList* icons = window_icons(context_.window_icons);
    for (const auto& settings : context_.configuration.windows) {
        if (!settings.create) continue;
        auto window = std::make_shared<GtkWindowHandle>(*this, settings);
        windows_.push_back(window);
        window->build(application_, web_context_, automation_, bridge_key_);
        // This block is shared by the delete, destroy, ipc, policy and button handlers below. The
        // destroy connection's notify deletes it.
        auto* data = new SignalData{this, window};
        GtkWidget* widget = window->widget();
        if (icons) gtk_window_set_icon_list(GTK_WINDOW(widget), icons);
        g_signal_connect_data(widget, "delete-event",
                              G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                                  auto* sd = static_cast<SignalData*>(d);
                                  return sd->app->on_delete(*sd->window);
                              }),
                              data, nullptr, G_CONNECT_DEFAULT);
        g_signal_connect_data(widget, "destroy",
                              G_CALLBACK(+[](GtkWidget*, gpointer d) {
                                  auto* sd = static_cast<SignalData*>(d);
                                  sd->app->on_destroyed(*sd->window);
                              }),
                              data, [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, G_CONNECT_DEFAULT);
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window->view());
        g_signal_connect(content, "script-message-with-reply-received::ipc",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer d) -> gboolean {
                             auto* sd = static_cast<SignalData*>(d);
                             sd->app->on_script_message(*sd->window, value, reply);
                             // TRUE claims the message. The answer comes later through the
                             // ScriptReply made in on_script_message.
                             return TRUE;
                         }),
                         data);
        g_signal_connect(window->view(), "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer d) -> gboolean {
                             return static_cast<SignalData*>(d)->app->decide_policy(decision, type);
                         }),
                         data);
        g_signal_connect(window->view(), "button-press-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer d) -> gboolean {
                             static_cast<SignalData*>(d)->window->record_press(event);
                             // FALSE lets the click go on to the page.
                             return FALSE;
                         }),
                         data);
        if (settings.drag_drop_enabled) connect_drops(window);
        if (settings.visible) {
            gtk_widget_show_all(widget);
        } else {
            // Realised but hidden: the page loads and runs before the window is shown.
            gtk_widget_realize(widget);
            gtk_widget_show(GTK_WIDGET(window->view()));
        }
    }

    g_list_free_full(icons, g_object_unref);

    if (builder_.setup) {
        auto result = builder_.setup(*this);
        // A failed setup is only reported. The application keeps running.
        if (!result) platform::diagnostic("setup failed: " + result.error());
    }
}

// Files dragged onto a window reach its page as paths, not as browser file contents.
void GtkApp::connect_drops(const std::shared_ptr<GtkWindowHandle>& window) {
    // The drop handlers get a separate block, deleted by the drag-motion connection's notify.
    auto* data = new SignalData{this, window};
    GtkWidget* view = GTK_WIDGET(window->view());
    auto position = [](gint x, gint y) { return Json{{"x", x}, {"y", y}}; };
    auto carries_files = [](GdkDragContext* context) {
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
            bool uris = g_strcmp0(name, "text/uri-list") == 0;
            g_free(name);
            if (uris) return true;
        }
        return false;
    };
    // The handlers are captureless lambdas turned into plain function pointers, so they reach
    // these helpers through statics built on the first call and shared by every window afterwards.
    static auto* files_check = new std::function<bool(GdkDragContext*)>(carries_files);
    static auto* at = new std::function<Json(gint, gint)>(position);
    g_signal_connect_data(view, "drag-motion",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer d) -> gboolean {
            // Only drags that offer text/uri-list are taken. For others, FALSE leaves the drag to
            // WebKit's own handling.
            if (!(*files_check)(context)) return FALSE;
            auto* sd = static_cast<SignalData*>(d);
            gdk_drag_status(context, GDK_ACTION_COPY, time);
            // While hovering no paths are known yet, so the page gets an empty list and the
            // pointer position.
            sd->app->emit_to(*sd->window, "window:drag-over", Json{{"paths", Json::array()}, {"position", (*at)(x, y)}});
            return TRUE;
        }),
        data, [](gpointer d, GClosure*) { delete static_cast<SignalData*>(d); }, G_CONNECT_DEFAULT);
    g_signal_connect(view, "drag-leave",
        G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer d) {
            if (!(*files_check)(context)) return;
            auto* sd = static_cast<SignalData*>(d);
            sd->app->emit_to(*sd->window, "window:drag-leave", Json::object());
            // Stops the view's own drag-leave handling for file drags.
            g_signal_stop_emission_by_name(widget, "drag-leave");
        }),
        data);
    g_signal_connect(view, "drag-drop",
        G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
            if (!(*files_check)(context)) return FALSE;
            // Asks for the URI list, which arrives in the drag-data-received handler below.
            gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
            return TRUE;
        }),
        data);
    g_signal_connect(view, "drag-data-received",
        G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                       guint, guint time, gpointer d) {
            if (!(*files_check)(context)) return;
            auto* sd = static_cast<SignalData*>(d);
            Json paths = Json::array();
            if (gchar** uris = gtk_selection_data_get_uris(selection)) {
                for (gchar** uri = uris; *uri; ++uri) {
                    // URIs that aren't local files fail to convert and are skipped. Each local
                    // path is granted with allow_dropped_path before the page learns of it.
                    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                        allow_dropped_path(path);
                        paths.push_back(path);
                        g_free(path);
                    }
                }
                g_strfreev(uris);
            }
            sd->app->emit_to(*sd->window, "window:drop", Json{{"paths", paths}, {"position", (*at)(x, y)}});
            // The drop is reported as successful, and the source is not asked to delete anything.
            gtk_drag_finish(context, TRUE, FALSE, time);
            g_signal_stop_emission_by_name(widget, "drag-data-received");
        }),
        data);
    // configure-event also fires on moves, so the page can get window:resized with an unchanged
    // size. FALSE lets GTK go on handling the event.
    g_signal_connect(window->widget(), "configure-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer d) -> gboolean {
            auto* sd = static_cast<SignalData*>(d);
            sd->app->emit_to(*sd->window, "window:resized", Json{{"width", event->width}, {"height", event->height}});
            return FALSE;
        }),
        data);
}

// Null when no live window is labelled "main".
WebKitWebView* GtkApp::automation_view() {
    auto main = get_window("main");
    auto* handle = dynamic_cast<GtkWindowHandle*>(main.get());
    return handle ? handle->view() : nullptr;
}

// Listeners may set close_prevented, and returning TRUE from delete-event keeps the window open.
gboolean GtkApp::on_delete(GtkWindowHandle& window) {
    WindowEvent event{WindowEvent::Kind::CloseRequested, get_window(window.label())};
    notify(event);
    return event.close_prevented ? TRUE : FALSE;
}

void GtkApp::on_destroyed(GtkWindowHandle& window) {
    // Listeners run before forget, so get_window still finds the window for this event.
    WindowEvent event{WindowEvent::Kind::Destroyed, get_window(window.label())};
    notify(event);
    window.forget();
}

void GtkApp::on_script_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The responder exists before any check, so every early return rejects. A call dropped
    // unanswered is rejected when the last holder releases it.
    auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    // Only the page we serve ourselves may call the host, and only its main frame: the bridge script
    // (main frame only) signs every call with this run's key, which no other frame can read.
    const gchar* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
    // The view's current address is checked first. Only the app origin passes, so a page that
    // navigated elsewhere is refused even if it knew the key.
    if (!uri || !starts_with(uri, kOrigin)) {
        responder->reject("calls are accepted only from the application's own page");
        return;
    }
    if (!jsc_value_is_string(value)) {
        responder->reject("malformed call");
        return;
    }
    char* raw = jsc_value_to_string(value);
    // With exceptions off, bad JSON becomes a discarded value, which is not an object and gets
    // rejected.
    Json message = Json::parse(raw, nullptr, false);
    g_free(raw);
    if (!message.is_object()) {
        responder->reject("malformed call");
        return;
    }
    auto key = message.find("key");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != bridge_key_) {
        responder->reject("calls are accepted only from the application's own page");
        return;
    }
    auto cmd = message.find("cmd");
    auto bytes = message.find("bytes");
    // cmd must be a string. bytes may be absent, but if present it must be a boolean.
    if (cmd == message.end() || !cmd->is_string() || (bytes != message.end() && !bytes->is_boolean())) {
        responder->reject("malformed call");
        return;
    }
    CommandCall call;
    call.name = cmd->get<std::string>();
    call.bytes_payload = bytes != message.end() && bytes->get<bool>();
    // args is moved out of the message, since the message is not used again.
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    call.window = get_window(window.label());
    call.app = this;
    call.responder = responder;

    // Whatever a command does, the call settles and the main loop goes on.
    std::string name = call.name;
    try {
        if (auto plugin = split_plugin_key(call.name)) {
            // Plugin commands go through the permission check, when one is set, before they run.
            if (context_.check_permission) {
                auto allowed = context_.check_permission(window.label(), call.name, call.args);
                if (!allowed) {
                    responder->reject(allowed.error());
                    return;
                }
            }
            auto result = run_plugin_command(*this, builder_, call.window, plugin->first, plugin->second, call.args);
            if (result) {
                responder->resolve(result->dump(-1, ' ', false, Json::error_handler_t::replace));
            } else {
                responder->reject(result.error());
            }
            return;
        }
        // A missing handler, or one that returns false, gives "not found". A handler that returns
        // true owns the call and its responder.
        if (!builder_.command_handler || !builder_.command_handler(std::move(call))) {
            responder->reject("Command " + name + " not found");
        }
    } catch (...) {
        // Exceptions from plugins or the handler become a rejection, so the main loop never sees
        // them.
        responder->reject(command_failure(name, runtime::describe_exception(std::current_exception())));
    }
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    // Requests outside the origin, or with no asset source, finish as not found.
    if (!uri || !starts_with(uri, kOrigin) || !context_.serve_asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The path as written, without query or fragment; decoding is the asset table's job.
    std::string path = std::string(uri).substr(std::strlen(kOrigin) - 1);
    path = path.substr(0, path.find_first_of("?#"));
    auto asset = context_.serve_asset(path);
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The asset bytes move to the heap and GBytes frees them when its last reference drops, so the
    // body isn't copied again.
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
    // The Content-Security-Policy header goes only on HTML responses, and only when a policy is
    // set.
    if (!context_.page_policy.empty() && asset->media_type.rfind("text/html", 0) == 0) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", context_.page_policy.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Finishing the request hands the response to WebKit, so the local references to response,
    // stream and bytes are released.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

gboolean GtkApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Response decisions return FALSE and keep WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    // The page saves an attachment through a link to one of its own blobs: that becomes a download.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, "blob:app://localhost/")) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    bool own = starts_with(uri, kOrigin) || uri == "about:blank" || uri == "about:srcdoc";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
    // Everything else leaves the web view; web, mail and phone links go to the system's handler
    // when the user asked for them.
    webkit_policy_decision_ignore(decision);
    // A link is handed to the system only when a UrlOpenerPlugin is present, the user clicked it
    // and is_openable_address accepts it. Either way the web view stays where it is.
    bool by_user = webkit_navigation_action_is_user_gesture(action);
    if (builder_.find_plugin<UrlOpenerPlugin>() && by_user && is_openable_address(uri)) {
        auto opened = open_url(uri);
        if (!opened) platform::diagnostic("Failed to open URL: " + opened.error());
    }
    return TRUE;
}

}  // namespace

Result<int> run_application(AppBuilder builder, ApplicationContext context, int argc, char** argv) {
    // Lives until the process ends: worker threads may still post to it.
    auto* app = new GtkApp(std::move(builder), std::move(context));
    // The exit status from the GTK run, or the registration error, goes back to the caller.
    return app->run(argc, argv);
}

}  // namespace tessaline::framework::gtk
