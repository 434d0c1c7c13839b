/*
 * Sends one named command through the shell dispatcher, with a RecordingResponder as the reply
 * target, then blocks until that responder reports the call settled or the limit passes, and turns
 * the result into an Outcome.
 */
#include "command_calls.hpp"

#include <memory>

#include "framework/command.hpp"
#include "recording_responder.hpp"
#include "shell/dispatcher.hpp"

namespace tessaline::testing {

Outcome call_command(framework::AppHandle* app, const std::string& name, Json args, framework::WindowPtr window, std::chrono::milliseconds limit) {
    auto responder = std::make_shared<RecordingResponder>();
    framework::CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.window = std::move(window);
    call.app = app;
    call.responder = responder;
    // An unknown name counts as settled, with the error "no such command".
    if (!shell::dispatch_command(std::move(call))) return Outcome{true, false, "no such command", {}};
    auto settled = responder->settlement(limit);
    // No settlement within the limit gives the default Outcome, with settled false.
    if (!settled) return Outcome{};
    return Outcome{true, settled->ok, std::move(settled->text), settled->thread};
}

}  // namespace tessaline::testing
