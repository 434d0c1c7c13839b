#pragma once
// Where the engine lives: next to the host's own executable, looked up afresh at every call.
#include <filesystem>

#include "common/result.hpp"

namespace tessaline::engine_service {

// The engine's full path, or "failed to get current exe path: <cause>", "failed to get exe
// directory" or "VantaEngine not found at <path>".
Result<std::filesystem::path> resolve_engine_path();

// The same rule from a given executable path.
Result<std::filesystem::path> engine_path_beside(const Result<std::filesystem::path>& exe);

// Tests only: take this path as the host's executable from now on (empty: the real one again),
// so that a scripted engine placed beside it is found.
void set_exe_path_for_tests(std::filesystem::path exe);

}  // namespace tessaline::engine_service
