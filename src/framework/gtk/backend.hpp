#pragma once
// The GTK + WebKitGTK backend of the framework. Nothing outside framework/gtk includes a toolkit header.
#include "common/result.hpp"
#include "framework/builder.hpp"
#include "framework/context.hpp"

namespace tessaline::framework::gtk {

// Sets the application up and runs the window event loop. Returns the process exit code when the
// loop ends, or an error when the application could not be built or run.
Result<int> run_application(AppBuilder builder, ApplicationContext context, int argc, char** argv);

}  // namespace tessaline::framework::gtk
