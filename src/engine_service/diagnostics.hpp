#pragma once
// The service's diagnostic lines on the host's standard error.
#include <functional>
#include <string_view>

namespace tessaline::engine_service {

// Writes one whole line; lines from different tasks never interleave.
void diagnostic(std::string_view line);

// Tests only: lines go to this sink instead (empty: standard error again).
void set_diagnostic_sink(std::function<void(std::string_view)> sink);

}  // namespace tessaline::engine_service
