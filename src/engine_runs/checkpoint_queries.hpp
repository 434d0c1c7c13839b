#pragma once
// Looks at the engine's own files in the data folder: whether a checkpoint exists, and the lines
// of the newest log. Nothing here writes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::engine_runs {

// The checkpoint path as a string when something exists there, else null.
Result<Json> resume_available(std::string_view pst_file_path);

// The lines of the newest regular file in <data folder>/logs; empty without one.
Result<std::vector<std::string>> read_newest_log(const std::filesystem::path& logs);

// Lines at LF, a CR just before it dropped; a final LF adds no empty line.
std::vector<std::string> split_log_lines(std::string_view text);

Result<commands::Reply> pst_resume_available(const commands::Invocation& invocation);
Result<commands::Reply> pst_read_logs(const commands::Invocation& invocation);

}  // namespace tessaline::engine_runs
