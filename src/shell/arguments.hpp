#pragma once
// The command table reads its arguments with the framework's reader (the plugins use it too).
#include "framework/arguments.hpp"

namespace tessaline::shell {

using framework::Arg;
using framework::ArgSpec;
using framework::describe_json;
using framework::Invocation;
using framework::read_arguments;

}  // namespace tessaline::shell
