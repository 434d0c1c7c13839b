#include "app/hooks.hpp"

#include "engine_service/service_process.hpp"
#include "runtime/task.hpp"

namespace tessaline::app {

void start_engine_service() { runtime::spawn(engine_service::engine_service_start_task()); }

void handle_window_event(framework::AppHandle&, framework::WindowEvent&) {}

void handle_second_instance(framework::AppHandle& app, std::vector<std::string>, std::string) {
    if (auto main = app.get_window("main")) (void)main->set_focus();
}

}  // namespace tessaline::app
