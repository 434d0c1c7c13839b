#include "config/permissions.hpp"

#include <set>

namespace tessaline::config {

Result<void> check_page_permission(const std::string& window_label, const std::string& command, const Json&) {
    static const auto* allowed = new std::set<std::string>{
        "plugin:event|listen",          "plugin:event|unlisten",        "plugin:window|is_maximized",
        "plugin:window|minimize",       "plugin:window|maximize",       "plugin:window|unmaximize",
        "plugin:window|close",          "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
        "plugin:window|set_size",       "plugin:window|set_min_size",   "plugin:window|set_resizable",
        "plugin:window|center",         "plugin:window|show",           "plugin:window|hide",
        "plugin:window|set_focus",      "plugin:window|is_visible",     "plugin:path|resolve_directory",
        "plugin:fs|exists",             "plugin:fs|mkdir",              "plugin:fs|stat",
        "plugin:dialog|open",           "plugin:opener|open_url",
    };
    bool known_window = window_label == "main" || window_label == "splashscreen";
    if (!known_window || !allowed->contains(command)) return fail("Command " + command + " not allowed by ACL");
    return {};
}

}  // namespace tessaline::config
