#pragma once
// Calling host commands the way the page does, through the dispatcher, and reading the outcome.
#include <chrono>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tessaline::testing {

struct Outcome {
    bool settled = false;
    bool ok = false;
    std::string text;  // the reply's JSON text, or the error text
};

// Dispatches one call and waits (up to `limit`) until it is settled.
Outcome call_command(framework::AppHandle& app, const std::string& name, Json args = Json::object(),
                     framework::WindowPtr window = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// A temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Creates a file (and its folders) below the folder; returns its full path.
    std::string file(const std::string& relative, const std::string& content = "x") const;
    std::string folder(const std::string& relative) const;

private:
    std::string path_;
};

}  // namespace tessaline::testing
