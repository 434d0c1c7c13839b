#pragma once
// The application: the GTK application object, its web context and windows, and the AppHandle the
// host's code talks to. The other files of this folder each add one concept to it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "framework/context.hpp"
#include "framework/gtk/dialogs.hpp"

namespace tessaline::framework::gtk {

// The origin the page is served from; only it may call the host.
inline constexpr const char* kOrigin = "app://localhost/";

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

class GtkWindowHandle;

class GtkApp final : public AppHandle {
public:
    GtkApp(AppBuilder builder, ApplicationContext context);

    WindowPtr get_window(std::string_view label) override;
    Result<void> emit(const std::string& event, const Json& payload) override;
    Result<void> emit_text(const std::string& event, std::string text) override;
    Result<void> emit_texts(std::vector<EventText> events, std::function<void()> delivered = {}) override;
    // An event for the page of one window only (its own drags, drops and size).
    void emit_to(const GtkWindowHandle& window, const std::string& event, const Json& payload);
    Result<void> open_url(const std::string& url) override;
    Dialogs& dialogs() override { return dialogs_; }
    [[noreturn]] void exit(int code) override;
    void stop_taking_hand_overs() override;

    Result<int> run(int argc, char** argv);

    const AppBuilder& builder() const { return builder_; }
    const ApplicationContext& context() const { return context_; }
    const std::string& bridge_key() const { return bridge_key_; }

    // What a window's signals report (window.cpp).
    gboolean on_delete(GtkWindowHandle& window);
    void on_destroyed(GtkWindowHandle& window);
    // A call from a window's page (bridge.cpp).
    void on_script_message(GtkWindowHandle& window, JSCValue* value, WebKitScriptMessageReply* reply);
    // Where a window's view may go (navigation.cpp).
    gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // The view a driving session takes over: the main window's.
    WebKitWebView* automation_view();

    int on_command_line(GApplicationCommandLine* line);

private:
    void start_first_instance();
    void create_windows();
    void notify(WindowEvent& event);

    AppBuilder builder_;
    ApplicationContext context_;
    GtkApplication* application_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::shared_ptr<GtkWindowHandle>> windows_;
    GtkDialogs dialogs_;
    bool started_ = false;
    bool refusing_hand_overs_ = false;
    bool automation_ = false;
    std::string bridge_key_;
};

}  // namespace tessaline::framework::gtk
