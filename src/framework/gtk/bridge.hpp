#pragma once
// The page bridge: calls from a window's page arrive as script messages and are settled through
// WebKit's reply; events go to the pages as arguments of one script function.
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace tessaline::framework::gtk {

class GtkApp;
class GtkWindowHandle;

// A fresh secret per run: the key the main frame's bridge signs its calls with.
std::string random_key();

// Hands one event to a page: name and payload travel as arguments, never as script text.
void send_event(WebKitWebView* view, const std::string& event, const std::string& payload_text);

// The window's page calls reach GtkApp::on_script_message.
void connect_bridge(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window);

}  // namespace tessaline::framework::gtk
