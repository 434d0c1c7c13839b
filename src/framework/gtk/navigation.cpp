#include "framework/gtk/navigation.hpp"

#include <filesystem>
#include <string>

#include "framework/gtk/application.hpp"
#include "framework/gtk/window.hpp"
#include "framework/openable_address.hpp"
#include "framework/plugins.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::framework::gtk {
namespace {

// Saved files go to the user's Download folder under their own name, never over an existing file
// and never outside that folder.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    auto folder = resolve_directory("Download");
    if (!folder) {
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string name = suggested && *suggested ? suggested : "download";
    for (char& c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    if (name == "." || name == ".." || name.front() == '.') name = "_" + name;
    std::filesystem::path dir(*folder);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::filesystem::path target = dir / name;
    std::string stem = target.stem().string(), ext = target.extension().string();
    for (int n = 2; std::filesystem::exists(target, error); ++n) target = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    g_autofree gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (uri) webkit_download_set_destination(download, uri);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    return static_cast<WindowSignal*>(data)->app->decide_policy(decision, type);
}

}  // namespace

void connect_navigation(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window) {
    connect_window_signal(window->view(), "decide-policy", on_decide_policy, WindowSignal{&app, window});
}

void connect_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

gboolean GtkApp::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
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
    bool by_user = webkit_navigation_action_is_user_gesture(action);
    if (builder_.find_plugin<UrlOpenerPlugin>() && by_user && is_openable_address(uri)) {
        auto opened = open_url(uri);
        if (!opened) platform::diagnostic("Failed to open URL: " + opened.error());
    }
    return TRUE;
}

}  // namespace tessaline::framework::gtk
