#include "shell/window_lifecycle.hpp"

#include "framework/main_thread.hpp"

namespace tessaline::shell {

runtime::Task<void> splash_handover_task(framework::AppHandle*, framework::WindowPtr splash,
                                         framework::WindowPtr main, long long delay_ms) {
    co_await runtime::sleep_ms(delay_ms);
    // Windows are only touched on the main thread.
    framework::post_to_main([splash, main] {
        (void)splash->close();
        (void)main->show();
        (void)main->set_focus();
    });
}

}  // namespace tessaline::shell
