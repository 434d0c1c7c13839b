#pragma once
// The --json requests: one JSON object with a "command" member. Mail-account work (credential
// checks, sending, OAuth token requests) lives behind this table.
#include <string>

#include "common/json.hpp"

namespace vanta {

using tessaline::Json;

struct CommandOutcome {
    Json reply;
    int exit_code = 0;
};

// Runs one parsed request and returns the reply for standard output. Progress lines, when the
// command has any, go to standard error while it runs.
CommandOutcome run_json_request(const Json& request);

}  // namespace vanta
