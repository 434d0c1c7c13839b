/*
 * Forwards the start-up routine's hooks to the subsystems: the two start-up jobs are handed to
 * runtime::spawn as tasks, and the window hooks call the shell at once.
 */
#include "app/hooks.hpp"

#include "engine_runs/run_files.hpp"
#include "engine_service/service_process.hpp"
#include "runtime/task.hpp"
#include "shell/window_lifecycle.hpp"

namespace tessaline::app {

void start_engine_service() { runtime::spawn(engine_service::engine_service_start_task()); }

void sweep_stale_run_files() {
    // The sweep is a plain call, so the lambda wraps it in a task that spawn can take.
    runtime::spawn([]() -> runtime::Task<void> {
        engine_runs::sweep_stale_run_files();
        co_return;
    }());
}

void handle_window_event(framework::AppHandle& app, framework::WindowEvent& event) { shell::handle_window_event(app, event); }

void handle_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
    shell::handle_second_instance(app, args, cwd);
}

}  // namespace tessaline::app
