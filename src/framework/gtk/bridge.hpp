#pragma once
// The page bridge: calls from a window's page arrive as script messages and are settled through
// WebKit's reply; events go to the pages as arguments of one script function.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "framework/app.hpp"

namespace tessaline::framework::gtk {

class GtkApp;
class GtkWindowHandle;

// A fresh secret per run: the key the main frame's bridge signs its calls with.
std::string random_key();

// Hands one event to a page: name and payload travel as arguments, never as script text.
void send_event(WebKitWebView* view, const std::string& event, const std::string& payload_text);

// Runs its function once the last holder lets go of it: each page's call holds one until the page
// has run it.
class Handled {
public:
    explicit Handled(std::function<void()> then) : then_(std::move(then)) {}
    ~Handled() {
        if (then_) then_();
    }
    Handled(const Handled&) = delete;
    Handled& operator=(const Handled&) = delete;

private:
    std::function<void()> then_;
};

// Hands several events to a page in one call, as the text events_text made of them: the page
// parses it once and dispatches each event in order. The call refers to the text, not a copy;
// `handled` is held until the page has run it.
void send_events(WebKitWebView* view, std::shared_ptr<const std::string> events_text, std::shared_ptr<Handled> handled);
// [[name, payload], ...] as JSON text, the payloads copied in as they are.
std::string events_text(const std::vector<EventText>& events);

// The window's page calls reach GtkApp::on_script_message.
void connect_bridge(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window);

}  // namespace tessaline::framework::gtk
