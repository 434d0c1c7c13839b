#pragma once
// The application builder: plugins in registration order and the three hooks.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/window.hpp"

namespace tessaline::framework {

struct SingleInstancePlugin {
    // A second start's arguments (its own executable first) and working folder, on the main thread.
    std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance;
};
struct UrlOpenerPlugin {
    // Links to other origins that the page opens in a new window (or with Ctrl/Shift) go to the
    // system's handler instead of the web view.
    bool open_links = true;
};
struct DialogPlugin {};
struct FsPlugin {};
struct DeepLinkPlugin {};

using Plugin = std::variant<SingleInstancePlugin, UrlOpenerPlugin, DialogPlugin, FsPlugin, DeepLinkPlugin>;

using SetupHook = std::function<Result<void>(AppHandle&)>;
// True when the name is a host command (the call is then settled by the handler).
using CommandHandler = std::function<bool(CommandCall)>;
using WindowEventListener = std::function<void(AppHandle&, WindowEvent&)>;

struct AppBuilder {
    std::vector<Plugin> plugins;
    SetupHook setup;
    CommandHandler command_handler;
    std::vector<WindowEventListener> window_listeners;

    AppBuilder& plugin(Plugin p) {
        plugins.push_back(std::move(p));
        return *this;
    }
    AppBuilder& setup_hook(SetupHook hook) {
        setup = std::move(hook);
        return *this;
    }
    AppBuilder& invoke_handler(CommandHandler handler) {
        command_handler = std::move(handler);
        return *this;
    }
    AppBuilder& on_window_event(WindowEventListener listener) {
        window_listeners.push_back(std::move(listener));
        return *this;
    }
    template <class P>
    const P* find_plugin() const {
        for (const auto& p : plugins) {
            if (const P* found = std::get_if<P>(&p)) return found;
        }
        return nullptr;
    }
};

}  // namespace tessaline::framework
