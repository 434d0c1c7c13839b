#include "shell/window_lifecycle.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine_runs/operation_registry.hpp"
#include "engine_service/service_process.hpp"
#include "framework/main_thread.hpp"
#include "sign_in/deep_link.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::shell {

namespace {

constexpr std::string_view kDeepLinkPrefix = "tessaline://";

// Suspends the calling task for good: confirm_close_app's call is never answered.
runtime::Task<void> never_answer() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(std::chrono::hours(24));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// A moment of the hand-over with its time on the monotonic clock, which other processes read too:
// what a check sees on screen is judged against these, not against its own guess of our speed.
void log_moment(const std::string& what) {
    double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", now);
    platform::diagnostic(what + " (monotonic " + seconds + " s)");
}

}  // namespace

runtime::Task<void> splash_handover_task(framework::AppHandle*, framework::WindowPtr splash, framework::WindowPtr main, long long delay_ms) {
    log_moment("Splash hand-over in " + std::to_string(delay_ms) + " ms");
    co_await runtime::sleep_ms(delay_ms);
    // Windows are only touched on the main thread.
    framework::post_to_main([splash, main] {
        log_moment("Splash hand-over");
        (void)splash->close();
        (void)main->show();
        (void)main->set_focus();
    });
}

std::atomic<bool>& CLOSE_CONFIRMATION_PENDING() {
    static auto* flag = new std::atomic<bool>(false);
    return *flag;
}

Result<commands::Reply> close_splashscreen(const commands::Invocation& invocation) {
    framework::AppHandle& app = *invocation.app;
    if (auto splash = app.get_window("splashscreen")) {
        if (auto closed = splash->close(); !closed) return fail("Failed to close splashscreen: " + closed.error());
    }
    auto main = app.get_window("main");
    if (!main) return commands::Reply::null();
    if (auto shown = main->show(); !shown) return fail("Failed to show main window: " + shown.error());
    if (auto focused = main->set_focus(); !focused) return fail("Failed to focus main window: " + focused.error());
    return commands::Reply::null();
}

void handle_window_event(framework::AppHandle& app, framework::WindowEvent& event) {
    if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
    if (!event.window || event.window->label() != "main") return;
    // Only this (main) thread raises the flag, so the read and the raise need not be one step.
    if (CLOSE_CONFIRMATION_PENDING().load()) return;
    event.prevent_close();
    CLOSE_CONFIRMATION_PENDING().store(true);
    (void)app.emit("show-close-confirmation", Json::object());
}

runtime::Task<Result<commands::Reply>> cancel_close_app(commands::Invocation) {
    CLOSE_CONFIRMATION_PENDING().store(false);
    co_return commands::Reply::null();
}

runtime::Task<Result<commands::Reply>> confirm_close_app(commands::Invocation invocation) {
    co_await close_app(*invocation.app, invocation.window);
    co_await never_answer();
    co_return commands::Reply::null();
}

runtime::Task<void> close_app(framework::AppHandle& app, framework::WindowPtr window, std::chrono::milliseconds grace) {
    // The window goes at once; the host stays until its engines have ended.
    framework::post_to_main([&app, window] {
        CLOSE_CONFIRMATION_PENDING().store(false);
        app.stop_taking_hand_overs();
        if (window) (void)window->hide();
    });
    // Nothing waits for the service's own stop: its engine is among those ended below.
    engine_service::begin_stop();
    // A send stops after the message in flight and saves its log; a conversion keeps its
    // checkpoint: a later "Resume" goes on from there.
    co_await engine_runs::end_all_runs(grace);
    framework::post_to_main([&app, window] {
        // Destroying asks no one, so the close confirmation is not consulted again.
        if (window) (void)window->destroy();
        app.exit(0);
    });
}

void handle_second_instance(framework::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    if (auto main = app.get_window("main")) (void)main->set_focus();
    for (const std::string& arg : args) {
        if (arg.compare(0, kDeepLinkPrefix.size(), kDeepLinkPrefix) != 0) continue;
        // The page learns the outcome from the oauth-callback event; the answer goes nowhere.
        (void)sign_in::handle_oauth_deep_link(app, arg);
    }
}

}  // namespace tessaline::shell
