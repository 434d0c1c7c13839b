#pragma once
// What the start-up routine wires in from the subsystems.
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tessaline::app {

// Starts the engine service in the background; failures are only reported on standard error.
void start_engine_service();

// Removes, in the background, what runs of an earlier host left behind (pause markers, half-written
// checkpoints) where their run is not live.
void sweep_stale_run_files();

// The window-event listener: close requests of main ask the page first.
void handle_window_event(framework::AppHandle& app, framework::WindowEvent& event);

// A second start's arguments, on the main thread.
void handle_second_instance(framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace tessaline::app
