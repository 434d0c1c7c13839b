/*
 * Holds the application's single capability and its expanded permission tables as constexpr data,
 * with compile-time checks on their sizes and on keeping refused and allowed keys apart.
 * check_page_call is the one decision point. Commands without the "plugin:" prefix pass. Plugin
 * commands must come from kLocalOrigin, from a window the capability names, and with a key in
 * kAllowed. fs commands then have their path arguments checked against the folder scope, and
 * opener commands against the address rule. fs_path_in_scope canonicalises a path, matches it
 * against kFsScope, resolving each base folder anew, and only then asks the user grants.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>

#include "framework/fs_scope.hpp"
#include "framework/openable_address.hpp"
#include "framework/plugins.hpp"

namespace tessaline::config {
namespace fs = std::filesystem;

namespace {

// names_window compares labels exactly, so a window with any other label is refused every plugin
// command.
constexpr std::string_view kWindows[] = {"main", "splashscreen"};

// Written as the chosen permissions; the tables below are what they expand to.
constexpr std::string_view kPermissions[] = {
    "core:default",
    "core:window:allow-center",
    "core:window:allow-close",
    "core:window:allow-hide",
    "core:window:allow-maximize",
    "core:window:allow-minimize",
    "core:window:allow-set-focus",
    "core:window:allow-set-max-size",
    "core:window:allow-set-min-size",
    "core:window:allow-set-resizable",
    "core:window:allow-set-size",
    "core:window:allow-show",
    "core:window:allow-start-dragging",
    "core:window:allow-unmaximize",
    "dialog:default",
    "dialog:allow-ask",
    "dialog:allow-confirm",
    "dialog:allow-message",
    "dialog:allow-open",
    "dialog:allow-save",
    "opener:default",
    "opener:allow-open-url",
    "opener:allow-open-path",
    "fs:allow-download-read",
    "fs:allow-download-write",
    "fs:allow-desktop-read",
    "fs:allow-desktop-write",
    "fs:allow-document-read",
    "fs:allow-document-write",
    "fs:allow-home-read",
    "fs:allow-home-write",
    "fs:read-all",
    "fs:write-all",
    "fs:allow-read-dir",
    "fs:allow-read-file",
    "fs:allow-stat",
    "fs:allow-write-file",
    "fs:allow-copy-file",
    "fs:allow-mkdir",
    "fs:allow-remove",
    "fs:allow-rename",
};

// The fields are identifier, description, windows, local and permissions. check_page_call refuses
// every plugin command unless local is true.
constexpr Capability kCapability{
    "default", "What the application's own pages may call in the splash and main windows", kWindows, true, kPermissions,
};

// Every key with the number of granting permissions once the sets are expanded. All entries name
// both windows and the local origin, and none carries a scope of its own.
constexpr AllowedCommand kAllowed[] = {
    // core:app, through core:default
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1},
    {"plugin:app|name", 1},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|version", 1},
    {"plugin:app|framework_version", 1},
    // core:event
    {"plugin:event|emit", 1},
    {"plugin:event|emit_to", 1},
    {"plugin:event|listen", 1},
    {"plugin:event|unlisten", 1},
    // core:image
    {"plugin:image|from_bytes", 1},
    {"plugin:image|from_path", 1},
    {"plugin:image|new", 1},
    {"plugin:image|rgba", 1},
    {"plugin:image|size", 1},
    // core:menu
    {"plugin:menu|append", 1},
    {"plugin:menu|create_default", 1},
    {"plugin:menu|get", 1},
    {"plugin:menu|insert", 1},
    {"plugin:menu|is_checked", 1},
    {"plugin:menu|is_enabled", 1},
    {"plugin:menu|items", 1},
    {"plugin:menu|new", 1},
    {"plugin:menu|popup", 1},
    {"plugin:menu|prepend", 1},
    {"plugin:menu|remove", 1},
    {"plugin:menu|remove_at", 1},
    {"plugin:menu|set_accelerator", 1},
    {"plugin:menu|set_as_app_menu", 1},
    {"plugin:menu|set_as_help_menu_for_nsapp", 1},
    {"plugin:menu|set_as_window_menu", 1},
    {"plugin:menu|set_as_windows_menu_for_nsapp", 1},
    {"plugin:menu|set_checked", 1},
    {"plugin:menu|set_enabled", 1},
    {"plugin:menu|set_icon", 1},
    {"plugin:menu|set_text", 1},
    {"plugin:menu|text", 1},
    // core:path
    {"plugin:path|basename", 1},
    {"plugin:path|dirname", 1},
    {"plugin:path|extname", 1},
    {"plugin:path|is_absolute", 1},
    {"plugin:path|join", 1},
    {"plugin:path|normalize", 1},
    {"plugin:path|resolve", 1},
    {"plugin:path|resolve_directory", 1},
    // core:resources
    {"plugin:resources|close", 1},
    // core:tray
    {"plugin:tray|get_by_id", 1},
    {"plugin:tray|new", 1},
    {"plugin:tray|remove_by_id", 1},
    {"plugin:tray|set_icon", 1},
    {"plugin:tray|set_icon_as_template", 1},
    {"plugin:tray|set_menu", 1},
    {"plugin:tray|set_show_menu_on_left_click", 1},
    {"plugin:tray|set_temp_dir_path", 1},
    {"plugin:tray|set_title", 1},
    {"plugin:tray|set_tooltip", 1},
    {"plugin:tray|set_visible", 1},
    // core:webview
    {"plugin:webview|get_all_webviews", 1},
    {"plugin:webview|internal_toggle_devtools", 1},
    {"plugin:webview|webview_position", 1},
    {"plugin:webview|webview_size", 1},
    // core:window, through the default set
    {"plugin:window|available_monitors", 1},
    {"plugin:window|current_monitor", 1},
    {"plugin:window|cursor_position", 1},
    {"plugin:window|get_all_windows", 1},
    {"plugin:window|inner_position", 1},
    {"plugin:window|inner_size", 1},
    {"plugin:window|internal_toggle_maximize", 1},
    {"plugin:window|is_always_on_top", 1},
    {"plugin:window|is_closable", 1},
    {"plugin:window|is_decorated", 1},
    {"plugin:window|is_enabled", 1},
    {"plugin:window|is_focused", 1},
    {"plugin:window|is_fullscreen", 1},
    {"plugin:window|is_maximizable", 1},
    {"plugin:window|is_maximized", 1},
    {"plugin:window|is_minimizable", 1},
    {"plugin:window|is_minimized", 1},
    {"plugin:window|is_resizable", 1},
    {"plugin:window|is_visible", 1},
    {"plugin:window|monitor_from_point", 1},
    {"plugin:window|outer_position", 1},
    {"plugin:window|outer_size", 1},
    {"plugin:window|primary_monitor", 1},
    {"plugin:window|scale_factor", 1},
    {"plugin:window|theme", 1},
    {"plugin:window|title", 1},
    // core:window, through the single permissions
    {"plugin:window|center", 1},
    {"plugin:window|close", 1},
    {"plugin:window|hide", 1},
    {"plugin:window|maximize", 1},
    {"plugin:window|minimize", 1},
    {"plugin:window|set_focus", 1},
    {"plugin:window|set_max_size", 1},
    {"plugin:window|set_min_size", 1},
    {"plugin:window|set_resizable", 1},
    {"plugin:window|set_size", 1},
    {"plugin:window|show", 1},
    {"plugin:window|start_dragging", 1},
    {"plugin:window|unmaximize", 1},
    // dialog: dialog:default and the single permission of each
    {"plugin:dialog|ask", 2},
    {"plugin:dialog|confirm", 2},
    {"plugin:dialog|message", 2},
    {"plugin:dialog|open", 2},
    {"plugin:dialog|save", 2},
    // fs: the eight folder sets, read-all, write-all and the single permissions
    {"plugin:fs|copy_file", 6},
    {"plugin:fs|create", 5},
    {"plugin:fs|exists", 5},
    {"plugin:fs|fstat", 5},
    {"plugin:fs|ftruncate", 5},
    {"plugin:fs|lstat", 5},
    {"plugin:fs|mkdir", 6},
    {"plugin:fs|open", 6},
    {"plugin:fs|read", 5},
    {"plugin:fs|read_dir", 6},
    {"plugin:fs|read_file", 6},
    {"plugin:fs|read_text_file", 5},
    {"plugin:fs|read_text_file_lines", 5},
    {"plugin:fs|read_text_file_lines_next", 5},
    {"plugin:fs|remove", 6},
    {"plugin:fs|rename", 6},
    {"plugin:fs|seek", 5},
    {"plugin:fs|stat", 6},
    {"plugin:fs|truncate", 5},
    {"plugin:fs|unwatch", 5},
    {"plugin:fs|watch", 5},
    {"plugin:fs|write", 6},
    {"plugin:fs|write_file", 6},
    {"plugin:fs|write_text_file", 5},
    // opener
    {"plugin:opener|open_path", 1},
    {"plugin:opener|open_url", 2},
    {"plugin:opener|reveal_item_in_dir", 1},
};

// Runs at compile time for the static_assert below; it sums how many permissions grant each key.
constexpr int total_entries() {
    int total = 0;
    for (const auto& command : kAllowed) total += command.entries;
    return total;
}
// The chosen permissions resolve to exactly these; a slip in the table shows at build time.
static_assert(std::size(kAllowed) == 133);
// 101 keys granted once, 5 dialog keys granted twice (10), the fs keys (ten at 6 and fourteen at
// 5, making 130) and the opener keys (1+2+1) add up to 245. Changing a count or a key without
// updating both numbers stops the build.
static_assert(total_entries() == 245);

// Only refused_commands and the disjointness check read this list. check_page_call refuses a key
// because kAllowed lacks it, so removing a key from here changes no decision.
constexpr std::string_view kRefused[] = {
    "plugin:app|app_hide",
    "plugin:app|app_show",
    "plugin:app|default_window_icon",
    "plugin:app|fetch_data_store_identifiers",
    "plugin:app|remove_data_store",
    "plugin:app|set_app_theme",
    "plugin:app|set_dock_visibility",
    "plugin:webview|clear_all_browsing_data",
    "plugin:webview|create_webview",
    "plugin:webview|create_webview_window",
    "plugin:webview|print",
    "plugin:webview|reparent",
    "plugin:webview|set_webview_auto_resize",
    "plugin:webview|set_webview_background_color",
    "plugin:webview|set_webview_focus",
    "plugin:webview|set_webview_position",
    "plugin:webview|set_webview_size",
    "plugin:webview|set_webview_zoom",
    "plugin:webview|webview_close",
    "plugin:webview|webview_hide",
    "plugin:webview|webview_show",
    "plugin:window|create",
    "plugin:window|destroy",
    "plugin:window|request_user_attention",
    "plugin:window|set_always_on_bottom",
    "plugin:window|set_always_on_top",
    "plugin:window|set_background_color",
    "plugin:window|set_badge_count",
    "plugin:window|set_badge_label",
    "plugin:window|set_closable",
    "plugin:window|set_content_protected",
    "plugin:window|set_cursor_grab",
    "plugin:window|set_cursor_icon",
    "plugin:window|set_cursor_position",
    "plugin:window|set_cursor_visible",
    "plugin:window|set_decorations",
    "plugin:window|set_effects",
    "plugin:window|set_enabled",
    "plugin:window|set_focusable",
    "plugin:window|set_fullscreen",
    "plugin:window|set_icon",
    "plugin:window|set_ignore_cursor_events",
    "plugin:window|set_maximizable",
    "plugin:window|set_minimizable",
    "plugin:window|set_overlay_icon",
    "plugin:window|set_position",
    "plugin:window|set_progress_bar",
    "plugin:window|set_shadow",
    "plugin:window|set_simple_fullscreen",
    "plugin:window|set_size_constraints",
    "plugin:window|set_skip_taskbar",
    "plugin:window|set_theme",
    "plugin:window|set_title",
    "plugin:window|set_title_bar_style",
    "plugin:window|set_visible_on_all_workspaces",
    "plugin:window|start_resize_dragging",
    "plugin:window|toggle_maximize",
    "plugin:window|unminimize",
    "plugin:deep-link|get_current",
    "plugin:deep-link|is_registered",
    "plugin:deep-link|register",
    "plugin:deep-link|unregister",
    "plugin:fs|size",
};

// Compares every refused key with every allowed key at compile time; a key in both lists fails the
// static_assert.
constexpr bool refused_and_allowed_disjoint() {
    for (auto refused : kRefused) {
        for (const auto& allowed : kAllowed) {
            if (allowed.key == refused) return false;
        }
    }
    return true;
}
static_assert(refused_and_allowed_disjoint());

// Each folder set contributes the folder and its direct entries; the pairs repeat because the read
// and the write set of a folder both carry its scope.
constexpr std::string_view kFsScope[] = {
    "$DOWNLOAD", "$DOWNLOAD/*", "$DOWNLOAD", "$DOWNLOAD/*", "$DESKTOP", "$DESKTOP/*", "$DESKTOP", "$DESKTOP/*",
    "$DOCUMENT", "$DOCUMENT/*", "$DOCUMENT", "$DOCUMENT/*", "$HOME",    "$HOME/*",    "$HOME",    "$HOME/*",
};

// The argument keys under which the file-system commands carry paths.
constexpr const char* kPathKeys[] = {"path", "fromPath", "toPath", "oldPath", "newPath"};

// This exact text is what the page receives, whichever ACL condition failed.
std::string refusal(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

// A linear exact match over the 133 keys, with no prefix or wildcard matching, so "plugin:fs|"
// alone is never found.
const AllowedCommand* find_allowed(std::string_view key) {
    for (const auto& command : kAllowed) {
        if (command.key == key) return &command;
    }
    return nullptr;
}

// Compares the label with each capability window; letter case matters.
bool names_window(const Capability& capability, const std::string& label) {
    return std::find(capability.windows.begin(), capability.windows.end(), label) != capability.windows.end();
}

// The folder behind a base variable, canonical, as the path resolver reports it.
std::optional<fs::path> base_folder(std::string_view variable) {
    // Only these four variables are known; any other gives nullopt, so a pattern with an unknown
    // base never matches.
    const char* name = variable == "$DOWNLOAD"   ? "Download"
                       : variable == "$DESKTOP"  ? "Desktop"
                       : variable == "$DOCUMENT" ? "Document"
                       : variable == "$HOME"     ? "Home"
                                                 : nullptr;
    if (name == nullptr) return std::nullopt;
    // Resolved again on every call and made canonical, so it compares equal to the canonical path
    // being checked even when the folder is reached through a link.
    auto folder = framework::resolve_directory(name);
    if (!folder) return std::nullopt;
    return framework::canonical_path(*folder);
}

// "$BASE" matches the folder itself; "$BASE/*" one component below it that is not a dot-name.
bool matches(std::string_view pattern, const fs::path& path) {
    bool entries = pattern.ends_with("/*");
    auto base = base_folder(entries ? pattern.substr(0, pattern.size() - 2) : pattern);
    if (!base) return false;
    if (!entries) return path == *base;
    // A root folder is its own parent, so this also stops the folder itself from matching as one
    // of its own entries.
    if (path.parent_path() != *base || path == *base) return false;
    auto name = path.filename().native();
    return !name.empty() && name.front() != '.';
}

Result<void> check_fs_paths(const Json& args) {
    // Arguments that are not an object carry no checked path and pass. A listed key that is absent
    // or not a string is skipped.
    if (!args.is_object()) return {};
    for (const char* key : kPathKeys) {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) continue;
        const std::string& path = it->get_ref<const std::string&>();
        // Every path key present is checked, so a copy or rename needs both ends in scope, and the
        // first one outside the scope fails the whole call.
        if (!fs_path_in_scope(path)) return fail("forbidden path: " + path);
    }
    return {};
}

Result<void> check_opener(std::string_view command, const Json& args) {
    // A missing or non-string argument reads as the empty string, so open_url without a url checks
    // "" against the address rule.
    auto text = [&](const char* key) -> std::string {
        if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
        return args[key].get<std::string>();
    };
    // The other opener command, reveal_item_in_dir, passes both tests and gets no argument check
    // here.
    if (command == "plugin:opener|open_url") {
        std::string url = text("url");
        // The opener's scope is every web, mail and phone address ("http://*", "https://*", "mailto:*",
        // "tel:*"): the host's one rule of what may be opened.
        if (!framework::is_openable_address(url)) return fail("Not allowed to open url " + url);
    }
    // The scope holds no path entry, so no path may be opened.
    if (command == "plugin:opener|open_path") return fail("Not allowed to open path " + text("path"));
    // Reached by open_url with an openable address and by reveal_item_in_dir.
    return {};
}

}  // namespace

// The tables have static storage, so the spans these accessors return stay valid for the whole
// run.
const Capability& page_capability() { return kCapability; }

std::span<const AllowedCommand> allowed_commands() { return kAllowed; }

std::span<const std::string_view> refused_commands() { return kRefused; }

// Called once per path argument by check_fs_paths and also exposed on its own. A path
// canonical_path cannot resolve is out of scope. kFsScope lists each pattern twice, so a path
// outside the folders is tested against all sixteen patterns before the user grants are asked.
bool fs_path_in_scope(const std::string& text) {
    auto canonical = framework::canonical_path(text);
    if (!canonical) return false;
    for (auto pattern : kFsScope) {
        if (matches(pattern, *canonical)) return true;
    }
    // User grants are checked with the canonical form, so a granted file also matches when it is
    // reached through another spelling of its path.
    return framework::granted_by_user(*canonical);
}

Result<void> check_page_call(const std::string& window_label, std::string_view origin, const std::string& command, const Json& args) {
    // The program's own commands have no permissions; the dispatcher takes them from either window.
    if (!command.starts_with("plugin:")) return {};
    const Capability& capability = page_capability();
    // The origin is tested first, and the checks stop at the first that fails. All four failures
    // give the same refusal text, so the page cannot tell which one failed.
    if (origin != kLocalOrigin || !capability.local || !names_window(capability, window_label) || find_allowed(command) == nullptr) {
        return fail(refusal(command));
    }
    // Path scopes apply only after the ACL has passed. Arguments of the other plugin groups are
    // never inspected.
    if (command.starts_with("plugin:fs|")) return check_fs_paths(args);
    if (command.starts_with("plugin:opener|")) return check_opener(command, args);
    return {};
}

Result<void> check_page_permission(const std::string& window_label, const std::string& command, const Json& args) {
    // The origin is fixed to the local one, so here only the window label, the command and its
    // arguments decide.
    return check_page_call(window_label, kLocalOrigin, command, args);
}

}  // namespace tessaline::config
