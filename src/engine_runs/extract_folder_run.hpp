#pragma once
// pst_extract_folder: lists one folder's items through one engine run, with extract-started,
// progress and item events.
#include <string>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "runtime/task.hpp"
#include "shell/arguments.hpp"
#include "shell/reply.hpp"

namespace tessaline::engine_runs {

runtime::Task<Result<shell::Reply>> run_extract_folder(std::string pst_file_path, std::string folder_id,
                                                       framework::AppHandle* app);

runtime::Task<Result<shell::Reply>> pst_extract_folder(shell::Invocation invocation);

}  // namespace tessaline::engine_runs
