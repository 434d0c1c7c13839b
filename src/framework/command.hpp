#pragma once
// One call of a host command from the page, and the responder that settles it.
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tessaline::framework {

// Settles the page's pending call once; later calls are ignored. Safe from any thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(std::string json_text) = 0;
    virtual void reject(std::string error_text) = 0;
};

// How a call whose command failed unexpectedly (threw) is rejected.
inline std::string command_failure(std::string_view name, std::string_view cause) {
    std::string text = "Command ";
    text += name;
    text += " failed: ";
    text += cause;
    return text;
}

struct CommandCall {
    std::string name;
    Json args = Json::object();
    bool bytes_payload = false;  // the page sent raw bytes instead of an argument object
    WindowPtr window;            // the window whose page made the call
    AppHandle* app = nullptr;
    std::shared_ptr<Responder> responder;
};

}  // namespace tessaline::framework
