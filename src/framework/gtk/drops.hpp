#pragma once
// Files dragged onto a window reach its page as paths, not as browser file contents.
#include <memory>

namespace tessaline::framework::gtk {

class GtkApp;
class GtkWindowHandle;

// The view's drags and drops become window:drag-over, window:drag-leave and window:drop events for
// its page (a dropped path also enters the file-system scope); the window's size window:resized.
void connect_drops(GtkApp& app, const std::shared_ptr<GtkWindowHandle>& window);

}  // namespace tessaline::framework::gtk
