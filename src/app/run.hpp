#pragma once
#include <functional>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "framework/context.hpp"

namespace tessaline::app {

using ContextBuilder = std::function<framework::ApplicationContext()>;

// The host's only entry: assembles the application and runs the event loop. Returns the exit code.
int run(int argc, char** argv, ContextBuilder build_context);
int run(int argc, char** argv);
// The same with another command handler in front of the host's (a test build's extra commands).
// `dumpable` leaves the process dumpable, so that a test build can leave a core behind.
int run(int argc, char** argv, ContextBuilder build_context, framework::CommandHandler commands, bool dumpable = false);

// The setup hook: starts the engine service and the splash hand-over.
Result<void> setup_app(framework::AppHandle& app);

}  // namespace tessaline::app
