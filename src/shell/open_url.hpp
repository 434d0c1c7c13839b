#pragma once
// Opening an address in the user's default browser (or mail or phone program).
#include <string_view>

#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

// True for http, https, mailto and tel addresses (scheme in any letter case): nothing else is
// handed to the system, which would otherwise open local files or start other programs.
bool is_openable_address(std::string_view url);

// open_url: null once the system took the address, else "Failed to open URL: " and the cause.
runtime::Task<Result<commands::Reply>> open_url(commands::Invocation invocation);

}  // namespace tessaline::shell
