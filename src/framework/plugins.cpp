#include "framework/plugins.hpp"

#include <atomic>
#include <filesystem>
#include <sys/stat.h>

#include "framework/fs_scope.hpp"
#include "platform/paths.hpp"

namespace tessaline::framework {
namespace fs = std::filesystem;

std::optional<std::pair<std::string, std::string>> split_plugin_key(const std::string& key) {
    static constexpr std::string_view prefix = "plugin:";
    if (key.rfind(prefix, 0) != 0) return std::nullopt;
    auto bar = key.find('|', prefix.size());
    if (bar == std::string::npos || bar == prefix.size() || bar + 1 == key.size()) return std::nullopt;
    return std::make_pair(key.substr(prefix.size(), bar - prefix.size()), key.substr(bar + 1));
}

namespace {

// Built out of line: inlined into every caller, GCC 12 misreads the concatenation as an overflow.
[[gnu::noinline]] std::string missing_argument(const char* key) {
    std::string text = "missing or invalid `";
    text += key;
    text += '`';
    return text;
}

Result<std::string> text_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
        return fail(missing_argument(key));
    }
    return args[key].get<std::string>();
}

Result<int> int_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) {
        return fail(missing_argument(key));
    }
    return static_cast<int>(args[key].get<double>());
}

Result<bool> bool_arg(const Json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_boolean()) {
        return fail(missing_argument(key));
    }
    return args[key].get<bool>();
}

Result<Json> done(Result<void> r) {
    if (!r) return fail(r.error());
    return Json(nullptr);
}

Result<Json> window_command(AppHandle& app, const WindowPtr& caller, const std::string& command, const Json& args) {
    WindowPtr target = caller;
    if (args.is_object() && args.contains("label") && args["label"].is_string()) {
        target = app.get_window(args["label"].get<std::string>());
        if (!target) return fail("window not found");
    }
    if (!target) return fail("window not found");
    if (command == "show") return done(target->show());
    if (command == "hide") return done(target->hide());
    if (command == "close") return done(target->close());
    if (command == "destroy") return done(target->destroy());
    if (command == "minimize") return done(target->minimize());
    if (command == "maximize") return done(target->maximize());
    if (command == "unmaximize") return done(target->unmaximize());
    if (command == "set_focus") return done(target->set_focus());
    if (command == "center") return done(target->center());
    if (command == "start_dragging") return done(target->start_dragging());
    if (command == "internal_toggle_maximize") {
        auto maximized = target->is_maximized();
        if (!maximized) return fail(maximized.error());
        return done(*maximized ? target->unmaximize() : target->maximize());
    }
    if (command == "is_maximized") {
        auto maximized = target->is_maximized();
        if (!maximized) return fail(maximized.error());
        return Json(*maximized);
    }
    if (command == "is_visible") {
        auto visible = target->is_visible();
        if (!visible) return fail(visible.error());
        return Json(*visible);
    }
    if (command == "set_size" || command == "set_min_size") {
        auto width = int_arg(args, "width");
        if (!width) return fail(width.error());
        auto height = int_arg(args, "height");
        if (!height) return fail(height.error());
        return done(command == "set_size" ? target->set_size(*width, *height)
                                          : target->set_min_size(*width, *height));
    }
    if (command == "set_resizable") {
        auto value = bool_arg(args, "value");
        if (!value) return fail(value.error());
        return done(target->set_resizable(*value));
    }
    return fail("window command " + command + " not supported");
}

std::atomic<long long> g_next_listener{1};

Result<Json> event_command(const std::string& command, const Json& args) {
    if (command == "listen") {
        auto event = text_arg(args, "event");
        if (!event) return fail(event.error());
        return Json(g_next_listener.fetch_add(1));
    }
    if (command == "unlisten") return Json(nullptr);
    return fail("event command " + command + " not supported");
}

Result<fs::path> absolute_path(const Json& args) {
    auto path = text_arg(args, "path");
    if (!path) return fail(path.error());
    fs::path p(*path);
    if (!p.is_absolute()) return fail("path must be absolute: " + *path);
    return fs::weakly_canonical(p);
}

Result<Json> fs_command(const std::string& command, const Json& args) {
    auto path = absolute_path(args);
    if (!path) return fail(path.error());
    std::error_code error;
    if (command == "exists") return Json(fs::exists(*path, error));
    if (command == "mkdir") {
        bool recursive = args.value("recursive", false);
        bool made = recursive ? fs::create_directories(*path, error) : fs::create_directory(*path, error);
        (void)made;
        if (error) return fail("failed to create directory " + path->string() + ": " + error.message());
        return Json(nullptr);
    }
    if (command == "stat") {
        struct stat info {};
        if (stat(path->c_str(), &info) != 0) return fail("failed to stat " + path->string());
        return Json{{"isFile", S_ISREG(info.st_mode)},
                    {"isDirectory", S_ISDIR(info.st_mode)},
                    {"isSymlink", false},
                    {"size", static_cast<unsigned long long>(info.st_size)},
                    {"mtime", static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000}};
    }
    return fail("fs command " + command + " is not supported by this host");
}

Result<Json> dialog_command(AppHandle& app, const WindowPtr& caller, const std::string& command, const Json& args) {
    if (command != "open") return fail("dialog command " + command + " not supported");
    bool directory = args.is_object() && args.value("directory", false);
    bool multiple = args.is_object() && args.value("multiple", false);
    std::string title = args.is_object() && args.contains("title") && args["title"].is_string()
                            ? args["title"].get<std::string>()
                            : std::string();
    if (directory) {
        auto folder = app.dialogs().pick_folder(caller, title.empty() ? "Select Folder" : title);
        if (!folder) return Json(nullptr);
        allow_picked_path(*folder);
        return Json(*folder);
    }
    std::vector<FileFilter> filters;
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
        for (const auto& f : args["filters"]) {
            FileFilter filter;
            filter.name = f.value("name", "");
            if (f.contains("extensions") && f["extensions"].is_array()) {
                for (const auto& e : f["extensions"]) {
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
                }
            }
            filters.push_back(std::move(filter));
        }
    }
    auto files = app.dialogs().pick_files(caller, title.empty() ? "Select Files" : title, filters, multiple);
    if (!files) return Json(nullptr);
    for (const auto& file : *files) allow_picked_path(file);
    if (multiple) return Json(*files);
    return files->empty() ? Json(nullptr) : Json(files->front());
}

}  // namespace

Result<std::string> resolve_directory(const std::string& name) {
    std::optional<fs::path> dir;
    if (name == "Desktop") dir = platform::user_dir("DESKTOP", "Desktop");
    else if (name == "Document") dir = platform::user_dir("DOCUMENTS", "Documents");
    else if (name == "Download") dir = platform::user_dir("DOWNLOAD", "Downloads");
    else if (name == "Home") dir = platform::home_dir();
    else return fail("unknown directory " + name);
    if (!dir) return fail("the " + name + " folder is unknown");
    return dir->string();
}

Result<Json> run_plugin_command(AppHandle& app, const AppBuilder& builder, const WindowPtr& caller,
                                const std::string& group, const std::string& command, const Json& args) {
    if (group == "window") return window_command(app, caller, command, args);
    if (group == "event") return event_command(command, args);
    if (group == "path" && command == "resolve_directory") {
        auto directory = text_arg(args, "directory");
        if (!directory) return fail(directory.error());
        auto resolved = resolve_directory(*directory);
        if (!resolved) return fail(resolved.error());
        return Json(*resolved);
    }
    if (group == "fs" && builder.find_plugin<FsPlugin>()) return fs_command(command, args);
    if (group == "dialog" && builder.find_plugin<DialogPlugin>()) return dialog_command(app, caller, command, args);
    if (group == "opener" && command == "open_url" && builder.find_plugin<UrlOpenerPlugin>()) {
        auto url = text_arg(args, "url");
        if (!url) return fail(url.error());
        return done(app.open_url(*url));
    }
    return fail("plugin:" + group + "|" + command + " not found");
}

}  // namespace tessaline::framework
