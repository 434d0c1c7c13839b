#pragma once
// Everything the framework is started with. config/ fills it in; the backend reads it.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tessaline::framework {

struct WindowSettings {
    std::string label;
    std::string url;  // a path of the asset table, served under app://localhost/
    std::string title;
    int width = 800;
    int height = 600;
    bool center = true;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool fullscreen = false;
    bool maximized = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    bool operator==(const SemVer&) const = default;
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_file_name;
};

struct DevServer {
    std::string scheme, host;
    int port = 0;
    std::string path;
};

struct ApplicationConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    DevServer dev_server;
    std::string page_folder;
    std::vector<std::string> bundle_icons;
    std::map<std::string, Json> plugins;
};

struct ServedAsset {
    std::string bytes;
    std::string media_type;
};

struct ApplicationContext {
    ApplicationConfiguration configuration;
    PackageIdentity package;
    // The Content-Security-Policy sent with every HTML document of the page.
    std::string page_policy;
    // The windows' icon: PNG images of several sizes, smallest first.
    std::vector<std::string_view> window_icons;
    // Answers a request of a window for a path of the page.
    std::function<Result<ServedAsset>(std::string_view path)> serve_asset;
    // Decides a framework or plugin command ("plugin:window|minimize") of the page in a window.
    std::function<Result<void>(const std::string& window_label, const std::string& command, const Json& args)> check_permission;
};

}  // namespace tessaline::framework
