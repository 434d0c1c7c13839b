#pragma once
// Calling host commands the way the page does, through the dispatcher, and reading the outcome.
#include <chrono>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tessaline::testing {

struct Outcome {
    bool settled = false;
    bool ok = false;
    std::string text;        // the reply's JSON text, or the error text
    std::thread::id thread;  // the thread that settled the call
};

// Dispatches one call and waits (up to `limit`) until it is settled; `app` may be null.
Outcome call_command(framework::AppHandle* app, const std::string& name, Json args = Json::object(), framework::WindowPtr window = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

inline Outcome call_command(framework::AppHandle& app, const std::string& name, Json args = Json::object(),
                            framework::WindowPtr window = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return call_command(&app, name, std::move(args), std::move(window), limit);
}

}  // namespace tessaline::testing
