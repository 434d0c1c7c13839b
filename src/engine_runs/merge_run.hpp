#pragma once
// pst_merge: joins several input files into one output file through one collected engine run.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::engine_runs {

runtime::Task<Result<commands::Reply>> run_merge(std::vector<std::string> input_files, std::string output_file_path);

runtime::Task<Result<commands::Reply>> pst_merge(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
