#pragma once
// Where a web view may go: our own page stays, blobs of it become downloads into the Download
// folder, and every other address leaves the view (to the system's handler when the user asked).
#include <memory>

#include <webkit2/webkit2.h>

namespace tessaline::framework::gtk {

class GtkApp;
class GtkWindowHandle;

// The view's navigation and response decisions reach GtkApp::decide_policy.
void connect_navigation(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window);

// Every download of the context chooses its destination with the Download folder rule.
void connect_downloads(WebKitWebContext* context);

}  // namespace tessaline::framework::gtk
