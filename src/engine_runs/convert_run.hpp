#pragma once
// pst_convert: one engine run that converts one input file, with pause marker, registry entry,
// convert-started and a progress relay.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/app.hpp"
#include "platform/paths.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::engine_runs {

struct ConvertRequest {
    std::string pst_file_path;
    std::string format;
    std::string output_directory;
    std::string message_id;
    std::optional<Json> options;
};

// "includeAttachments" -> "include-attachments"; '_' -> '-'; an ASCII capital gets a hyphen
// before it, except as the very first character.
std::string to_kebab_case(std::string_view key);

// The option value as compact JSON with every double quote at both ends removed.
std::string option_value_text(const Json& value);

// The flag pairs of an options object in sorted key order; nothing for a non-object. A key that
// is no plain identifier, or that would give a second --pause-file, is refused.
Result<std::vector<std::string>> option_arguments(const std::optional<Json>& options);

// The engine's argument list of a conversion.
Result<std::vector<std::string>> convert_arguments(const ConvertRequest& request, const std::string& pause_file);

runtime::Task<Result<commands::Reply>> run_convert(ConvertRequest request, framework::AppHandle* app);

runtime::Task<Result<commands::Reply>> pst_convert(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
