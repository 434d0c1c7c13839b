/*
 * Carries out the framework's own page commands once a "plugin:<group>|<command>" key has been
 * split and permitted. run_plugin_command dispatches by group to handlers for the app, windows,
 * event listeners, named directories, the file system, file dialogs and the URL opener. Each
 * handler reads its arguments through the shared commands reader. The fs, dialog and opener groups
 * answer only when the builder holds the matching plugin. Event listeners live in one process-wide
 * map guarded by a mutex, which page_listens reads.
 */
#include "framework/plugins.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "commands/arguments.hpp"
#include "framework/fs_scope.hpp"
#include "platform/paths.hpp"

namespace tessaline::framework {
namespace fs = std::filesystem;

std::optional<std::pair<std::string, std::string>> split_plugin_key(const std::string& key) {
    static constexpr std::string_view prefix = "plugin:";
    // rfind from position 0 only tests whether the key starts with the prefix.
    if (key.rfind(prefix, 0) != 0) return std::nullopt;
    auto bar = key.find('|', prefix.size());
    // Rejects a missing bar, an empty group and an empty command, so "plugin:|x" and
    // "plugin:window|" both give nothing. The first '|' after the prefix splits the key, so
    // "plugin:a|b|c" gives group "a" and command "b|c".
    if (bar == std::string::npos || bar == prefix.size() || bar + 1 == key.size()) return std::nullopt;
    return std::make_pair(key.substr(prefix.size(), bar - prefix.size()), key.substr(bar + 1));
}

namespace {

using commands::Arg;
using commands::ArgSpec;
using commands::Invocation;

// The argument types the framework's commands read (Arg's Window and AppHandle would hide the types).
constexpr Arg Text = Arg::Text, OptText = Arg::OptText, Bool = Arg::Bool, OptBool = Arg::OptBool, OptJson = Arg::OptJson,
              TextList = Arg::TextList, Number = Arg::Number;

// Every framework command reads its arguments like a host command: one reader, one set of texts.
Result<Invocation> read(const std::string& command, const Json& args, std::initializer_list<ArgSpec> specs) {
    // The span covers the initializer list's array, which lives until the call returns, so
    // read_arguments may use it throughout.
    return commands::read_arguments(command, args, std::span<const ArgSpec>(specs.begin(), specs.size()));
}

// A window size from the page: whole pixels, within what a screen can hold.
int pixels(double value) { return static_cast<int>(std::clamp(value, 0.0, 100000.0)); }

// Turns a void result into the page's answer: JSON null on success, otherwise the same error
// passed on.
Result<Json> done(Result<void> r) {
    if (!r) return fail(r.error());
    return Json(nullptr);
}

// Only the optional label is read first; commands with their own fields, such as set_size, read
// the same args again for those fields.
Result<Json> window_command(AppHandle& app, const WindowPtr& caller, const std::string& command, const Json& args) {
    auto label = read(command, args, {{"label", OptText}});
    if (!label) return fail(label.error());
    WindowPtr target = caller;
    // A label that names no window gives a null target, which fails below instead of falling back
    // to the caller.
    if (const auto& named = label->opt_text("label")) target = app.get_window(*named);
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
    // Reads the state and then flips it; a failed read stops before any change is made.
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
        auto size = read(command, args, {{"width", Number}, {"height", Number}});
        if (!size) return fail(size.error());
        // pixels clamps each value to 0..100000 and truncates it, so -5 becomes 0 and 800.7
        // becomes 800.
        int width = pixels(size->number("width")), height = pixels(size->number("height"));
        return done(command == "set_size" ? target->set_size(width, height) : target->set_min_size(width, height));
    }
    if (command == "set_resizable") {
        auto value = read(command, args, {{"value", Bool}});
        if (!value) return fail(value.error());
        return done(target->set_resizable(value->boolean("value")));
    }
    return fail("window command " + command + " not supported");
}

// Ids start at 1 and only grow, and fetch_add keeps them distinct when pages listen from several
// threads.
std::atomic<long long> g_next_listener{1};

// Listener ids by event, of every page.
struct Listeners {
    // Guards events for listen, unlisten and page_listens alike.
    std::mutex mutex;
    // Maps a listener id to its event name; several ids may hold the same name.
    std::map<long long, std::string> events;
};

Listeners& listeners() {
    // Allocated once and never freed, so the map is never destroyed while the process ends.
    static auto* all = new Listeners;
    return *all;
}

Result<Json> event_command(const std::string& command, const Json& args) {
    if (command == "listen") {
        auto event = read(command, args, {{"event", Text}});
        if (!event) return fail(event.error());
        // The id is taken before the lock; only the map insert needs the mutex.
        long long id = g_next_listener.fetch_add(1);
        std::lock_guard lock(listeners().mutex);
        listeners().events.emplace(id, event->text("event"));
        return Json(id);
    }
    if (command == "unlisten") {
        // A missing or non-integer eventId is ignored, and an unknown id erases nothing; either
        // way the page gets null, so unlisten never fails.
        if (auto id = args.find("eventId"); id != args.end() && id->is_number_integer()) {
            std::lock_guard lock(listeners().mutex);
            listeners().events.erase(id->get<long long>());
        }
        return Json(nullptr);
    }
    return fail("event command " + command + " not supported");
}

}  // namespace

bool page_listens(std::string_view event) {
    std::lock_guard lock(listeners().mutex);
    // Scans every listener and stops at the first entry whose name matches.
    return std::any_of(listeners().events.begin(), listeners().events.end(), [&](const auto& entry) { return entry.second == event; });
}

namespace {

// Accepts only absolute paths, so the result never depends on the working directory.
// weakly_canonical resolves dot segments and links in the part that exists and keeps a tail that
// does not, as mkdir needs.
Result<fs::path> absolute_path(const std::string& command, const Json& args) {
    auto read_path = read(command, args, {{"path", Text}});
    if (!read_path) return fail(read_path.error());
    const std::string& text = read_path->text("path");
    fs::path p(text);
    if (!p.is_absolute()) return fail("path must be absolute: " + text);
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(p, error);
    if (error) return fail("invalid path " + text + ": " + error.message());
    return canonical;
}

Result<Json> fs_command(const std::string& command, const Json& args) {
    auto path = absolute_path(command, args);
    if (!path) return fail(path.error());
    std::error_code error;
    // With an error code, exists reports false on failure instead of throwing, so a path it cannot
    // inspect reads as absent.
    if (command == "exists") return Json(fs::exists(*path, error));
    if (command == "mkdir") {
        auto flags = read(command, args, {{"recursive", OptBool}});
        if (!flags) return fail(flags.error());
        bool recursive = flags->opt_bool("recursive").value_or(false);
        // create_directories also makes missing parents; create_directory needs the parent. An
        // existing directory returns false without an error, and only the error is checked, so
        // that case counts as success.
        bool made = recursive ? fs::create_directories(*path, error) : fs::create_directory(*path, error);
        (void)made;
        if (error) return fail("failed to create directory " + path->string() + ": " + error.message());
        return Json(nullptr);
    }
    if (command == "stat") {
        struct stat info {};
        // stat follows symbolic links, so the answer describes the target; isSymlink is false in
        // every case.
        if (stat(path->c_str(), &info) != 0) return fail("failed to stat " + path->string());
        return Json{{"isFile", S_ISREG(info.st_mode)},
                    {"isDirectory", S_ISDIR(info.st_mode)},
                    {"isSymlink", false},
                    {"size", static_cast<unsigned long long>(info.st_size)},
                    {"mtime", static_cast<long long>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000}};
    }
    return fail("fs command " + command + " is not supported by this host");
}

// A filter list from the page: [{name, extensions: [...]}, ...], each part read like an argument.
Result<std::vector<FileFilter>> read_filters(const std::string& command, const std::optional<Json>& value) {
    std::vector<FileFilter> filters;
    // An absent filters value gives an empty list, not an error.
    if (!value) return filters;
    auto rejected = [&](const Json& found, const char* expected) {
        return fail(commands::invalid_args("filters", command, commands::invalid_type(found, expected)));
    };
    if (!value->is_array()) return rejected(*value, "a sequence");
    for (const Json& element : *value) {
        if (!element.is_object()) return rejected(element, "a map");
        // Each element goes through the same reader, so a filter missing its name or extensions
        // fails with the usual argument message.
        auto filter = read(command, element, {{"name", Text}, {"extensions", TextList}});
        if (!filter) return fail(filter.error());
        filters.push_back(FileFilter{filter->text("name"), filter->texts("extensions")});
    }
    return filters;
}

// Only open is served. Every path the user picks goes to allow_picked_path before it is returned
// to the page. A cancelled dialog returns null and allows nothing.
Result<Json> dialog_command(AppHandle& app, const WindowPtr& caller, const std::string& command, const Json& args) {
    if (command != "open") return fail("dialog command " + command + " not supported");
    auto options = read(command, args,
                        {{"directory", OptBool}, {"multiple", OptBool}, {"title", OptText}, {"defaultPath", OptText}, {"filters", OptJson}});
    if (!options) return fail(options.error());
    auto filters = read_filters(command, options->opt_json("filters"));
    if (!filters) return fail(filters.error());
    bool directory = options->opt_bool("directory").value_or(false);
    bool multiple = options->opt_bool("multiple").value_or(false);
    std::string title = options->opt_text("title").value_or("");
    if (directory) {
        // An empty or missing title falls back to a default heading; the folder picker gets no
        // filters.
        auto folder = app.dialogs().pick_folder(caller, title.empty() ? "Select Folder" : title);
        if (!folder) return Json(nullptr);
        allow_picked_path(*folder);
        return Json(*folder);
    }
    auto files = app.dialogs().pick_files(caller, title.empty() ? "Select Files" : title, *filters, multiple);
    if (!files) return Json(nullptr);
    for (const auto& file : *files) allow_picked_path(file);
    // With multiple set, the whole list is returned, even when empty; otherwise only the first
    // pick, or null when there is none.
    if (multiple) return Json(*files);
    return files->empty() ? Json(nullptr) : Json(files->front());
}

// What the page may ask of the application itself: its package name, version and identifier.
std::optional<Json> app_command(const ApplicationContext& context, const std::string& command) {
    // An unknown command gives nothing, so the caller falls through and ends with not found.
    if (command == "name") return Json(context.package.name);
    if (command == "version") {
        const SemVer& v = context.package.version;
        // Joins the version as major.minor.patch: 1, 4 and 0 give "1.4.0".
        return Json(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));
    }
    if (command == "identifier") return Json(context.configuration.identifier);
    return std::nullopt;
}

}  // namespace

Result<std::string> resolve_directory(const std::string& name) {
    std::optional<fs::path> dir;
    // Names are matched exactly: "Download" looks up XDG_DOWNLOAD_DIR and falls back to Downloads
    // in home, while "download" is an unknown name.
    if (name == "Desktop") dir = platform::user_dir("DESKTOP", "Desktop");
    else if (name == "Document") dir = platform::user_dir("DOCUMENTS", "Documents");
    else if (name == "Download") dir = platform::user_dir("DOWNLOAD", "Downloads");
    else if (name == "Home") dir = platform::home_dir();
    else return fail("unknown directory " + name);
    // A known name whose folder cannot be found, because no home directory is known, is reported
    // apart from an unknown name.
    if (!dir) return fail("the " + name + " folder is unknown");
    return dir->string();
}

Result<Json> run_plugin_command(AppHandle& app, const AppBuilder& builder, const WindowPtr& caller, const std::string& group,
                                const std::string& command, const Json& args, const ApplicationContext* context) {
    // Without a context, or for a command app_command does not know, the app group goes on to the
    // final not-found failure.
    if (group == "app" && context) {
        if (auto answer = app_command(*context, command)) return *answer;
    }
    if (group == "window") return window_command(app, caller, command, args);
    if (group == "event") return event_command(command, args);
    if (group == "path" && command == "resolve_directory") {
        auto directory = read(command, args, {{"directory", Text}});
        if (!directory) return fail(directory.error());
        auto resolved = resolve_directory(directory->text("directory"));
        if (!resolved) return fail(resolved.error());
        return Json(*resolved);
    }
    // find_plugin gates these groups: without the plugin, even a known command reads as not found.
    if (group == "fs" && builder.find_plugin<FsPlugin>()) return fs_command(command, args);
    if (group == "dialog" && builder.find_plugin<DialogPlugin>()) return dialog_command(app, caller, command, args);
    if (group == "opener" && command == "open_url" && builder.find_plugin<UrlOpenerPlugin>()) {
        auto url = read(command, args, {{"url", Text}});
        if (!url) return fail(url.error());
        return done(app.open_url(url->text("url")));
    }
    // The failure names the full key in the same form split_plugin_key takes apart.
    return fail("plugin:" + group + "|" + command + " not found");
}

}  // namespace tessaline::framework
