#pragma once
#include "framework/command.hpp"
#include "shell/command_table.hpp"

namespace tessaline::shell {

// The framework's command handler: false when the name is no host command.
bool dispatch_command(framework::CommandCall call);

// Dispatches against a given row (the table's, or a test's).
void dispatch_row(const CommandRow& row, framework::CommandCall call);

// greet: "Hello, <name>! ..."
Result<commands::Reply> greet(const commands::Invocation& invocation);

}  // namespace tessaline::shell
