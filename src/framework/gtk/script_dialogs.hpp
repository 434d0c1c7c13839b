#pragma once
// The page's alert, confirm and prompt boxes as the application's own dialogs: titled with its
// name and showing the page's text, instead of the web view's box titled with the page's address.
#include <memory>

namespace tessaline::framework::gtk {

class GtkApp;
class GtkWindowHandle;

// Every script dialog of the window's view becomes a modal dialog over that window.
void connect_script_dialogs(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window);

}  // namespace tessaline::framework::gtk
