#pragma once
// Opening an address in the user's default browser (or mail or phone program).
#include <string_view>

#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

// open_url: null once the system took the address (framework::is_openable_address decides which
// it may take), else "Failed to open URL: " and the cause.
runtime::Task<Result<commands::Reply>> open_url(commands::Invocation invocation);

}  // namespace tessaline::shell
