#pragma once
// The engine runs' handlers still spell the contract's types with their old shell:: prefix; these
// two names keep them building until those files are next edited, then this header goes.
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

using commands::Invocation;
using commands::Reply;

}  // namespace tessaline::shell
