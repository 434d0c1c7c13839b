#pragma once
// The host's diagnostic lines on standard error: one writer for every part of the host.
#include <functional>
#include <string_view>

namespace tessaline::platform {

// Writes one whole line (a line feed is added) in one write; lines from different threads never
// interleave. Never pass a secret: name what is present, not its value.
void diagnostic(std::string_view line);

// Tests only: lines go to this sink instead (empty: standard error again).
void set_diagnostic_sink(std::function<void(std::string_view)> sink);

}  // namespace tessaline::platform
