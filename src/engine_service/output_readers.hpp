#pragma once
// The readers of the engine's standard output and standard error.
#include <string>
#include <string_view>

#include "engine_service/service_types.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_service {

// Echoes the banner and every line; hands responses to their waiters and refreshes the heartbeat
// on responses and heartbeat lines. Ends with the stream.
runtime::Task<void> read_service_stdout(platform::LineReader output, HeartbeatPtr last_heartbeat, PendingRequestsPtr pending,
                                        runtime::Clock& clock);

// Echoes every line after "Backend stderr: ". Ends with the stream.
runtime::Task<void> read_service_stderr(platform::LineReader errors);

}  // namespace tessaline::engine_service
