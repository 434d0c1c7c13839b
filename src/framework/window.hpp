#pragma once
// A window as the host sees it: looked up by label, operated on the main thread.
#include <memory>
#include <string>

#include "common/result.hpp"

namespace tessaline::framework {

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    // Asks to close: the window-event listener sees the request and may refuse it.
    virtual Result<void> close() = 0;
    // Ends the window at once, without asking anyone.
    virtual Result<void> destroy() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_decorations(bool on) = 0;
    virtual Result<void> set_shadow(bool on) = 0;

    // What the page may do to its window.
    virtual Result<void> minimize() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<void> set_size(int width, int height) = 0;
    virtual Result<void> set_min_size(int width, int height) = 0;
    virtual Result<void> set_resizable(bool on) = 0;
    virtual Result<void> center() = 0;
    virtual Result<void> start_dragging() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// A window event as the listener receives it; only a close request can be refused.
struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Resized };
    Kind kind;
    WindowPtr window;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

}  // namespace tessaline::framework
