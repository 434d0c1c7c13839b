#pragma once
// pst_merge: joins several input files into one output file through one collected engine run.
#include <string>
#include <vector>

#include "common/result.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"
#include "commands/shell_names.hpp"

namespace tessaline::engine_runs {

runtime::Task<Result<shell::Reply>> run_merge(std::vector<std::string> input_files, std::string output_file_path);

runtime::Task<Result<shell::Reply>> pst_merge(shell::Invocation invocation);

}  // namespace tessaline::engine_runs
