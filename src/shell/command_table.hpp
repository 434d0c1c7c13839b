#pragma once
// The host's commands, declared once as data.
#include <functional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

enum class Mode {
    Main,     // runs on the main thread inside the delivery of the call
    Ordered,  // blocking work: runs on the command thread, one call at a time, in call order
    Async,    // a task on the task runtime; settles when the task ends
};

// The command threads of Ordered rows: calls of one lane keep their order; a slow call of one
// lane never holds up another. Each engine query has a lane of its own: a credential check stuck
// on a slow server must not keep the explorer's folder tree or an attachment waiting.
enum class Lane : std::size_t { Explore, Credentials, Attachment, Scan, Files, Store, Settings };

using SyncHandler = std::function<Result<commands::Reply>(const commands::Invocation&)>;
using AsyncHandler = std::function<runtime::Task<Result<commands::Reply>>(commands::Invocation)>;

struct CommandRow {
    const char* name;
    Mode mode;
    std::vector<commands::ArgSpec> args;
    SyncHandler sync = {};            // Main and Ordered rows
    AsyncHandler async = {};          // Async rows
    Lane lane = Lane::Scan;  // Ordered rows
};

std::span<const CommandRow> command_table();

// The row of an exact, case-sensitive name, or null.
const CommandRow* find_command(std::string_view name);

}  // namespace tessaline::shell
