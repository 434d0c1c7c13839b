#pragma once
// The two windows, the close confirmation and a second start of the program.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

// Eight seconds after start-up: closes the splash, shows and focuses main. Window errors are ignored.
// Logs its start and the hand-over, each with its time on the monotonic clock.
runtime::Task<void> splash_handover_task(framework::AppHandle* app, framework::WindowPtr splash, framework::WindowPtr main,
                                         long long delay_ms = 8000);

// Raised while the page is asking the user whether to close; the next close of main then goes through.
std::atomic<bool>& CLOSE_CONFIRMATION_PENDING();

// Closes the splash and shows and focuses main at once (main thread).
Result<commands::Reply> close_splashscreen(const commands::Invocation& invocation);

// The window-event listener: the first close request of main is refused and announced to the page.
void handle_window_event(framework::AppHandle& app, framework::WindowEvent& event);

// The page's answers to show-close-confirmation.
runtime::Task<Result<commands::Reply>> cancel_close_app(commands::Invocation invocation);
runtime::Task<Result<commands::Reply>> confirm_close_app(commands::Invocation invocation);

// How long a confirmed close lets the engines end by themselves before they are killed.
inline constexpr std::chrono::milliseconds kCloseGrace{5000};

// What confirm_close_app does: lowers the flag and hides the calling window at once, starts
// stopping the engine service, ends every engine run (SIGTERM, `grace`, SIGKILL), then destroys
// the window and ends the process with exit code 0 (through the app handle, on the main thread).
runtime::Task<void> close_app(framework::AppHandle& app, framework::WindowPtr window, std::chrono::milliseconds grace = kCloseGrace);

// A second start's arguments, on the main thread: focus main, then hand over each tessaline:// link.
void handle_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tessaline::shell
