/*
 * Runs the engine once as "merge <output> <inputs...>" and builds the reply from its collected
 * output.
 */
#include "engine_runs/merge_run.hpp"

#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_service/engine_locator.hpp"

namespace tessaline::engine_runs {

runtime::Task<Result<commands::Reply>> run_merge(std::vector<std::string> input_files, std::string output_file_path) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    // The output path comes first on the command line, then every input in the given order, e.g.
    // merge out a b.
    std::vector<std::string> args{"merge", std::move(output_file_path)};
    args.insert(args.end(), std::make_move_iterator(input_files.begin()), std::make_move_iterator(input_files.end()));
    auto collected = co_await run_collected(*engine, std::move(args));
    if (!collected) co_return fail(collected.error());
    // A failed start or collection fails the call; otherwise the exit code matters only when the
    // output holds no JSON.
    co_return commands::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

runtime::Task<Result<commands::Reply>> pst_merge(commands::Invocation invocation) {
    co_return co_await run_merge(invocation.texts("inputFiles"), invocation.text("outputFilePath"));
}

}  // namespace tessaline::engine_runs
