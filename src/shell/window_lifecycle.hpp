#pragma once
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "runtime/task.hpp"

namespace tessaline::shell {

// Eight seconds after start-up: closes the splash, shows and focuses main. Window errors are ignored.
runtime::Task<void> splash_handover_task(framework::AppHandle* app, framework::WindowPtr splash,
                                         framework::WindowPtr main, long long delay_ms = 8000);

}  // namespace tessaline::shell
