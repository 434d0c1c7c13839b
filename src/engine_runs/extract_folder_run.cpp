#include "engine_runs/extract_folder_run.hpp"

#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_runs/progress_relay.hpp"
#include "engine_service/engine_locator.hpp"

namespace tessaline::engine_runs {

runtime::Task<Result<shell::Reply>> run_extract_folder(std::string pst_file_path, std::string folder_id,
                                                       framework::AppHandle* app) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    auto id = new_operation_id("extract_");
    if (!id) co_return fail(id.error());

    RelayedRun run;
    run.engine = *engine;
    run.args = {"extract", pst_file_path, folder_id};
    run.id = *id;
    run.announce = [&] {
        if (app == nullptr) return;
        (void)app->emit("extract-started",
                        Json{{"extractionId", *id}, {"folderId", folder_id}, {"pstFilePath", pst_file_path}});
    };
    run.relay = [app, id = *id](platform::LineReader reader) {
        return relay_extract_output(app, std::move(reader), id);
    };
    auto collected = co_await run_relayed(std::move(run));
    if (!collected) co_return fail(collected.error());
    co_return shell::Reply(engine_output_reply(collected->exit_code, collected->out, ""));
}

runtime::Task<Result<shell::Reply>> pst_extract_folder(shell::Invocation invocation) {
    co_return co_await run_extract_folder(invocation.text("pstFilePath"), invocation.text("folderId"), invocation.app);
}

}  // namespace tessaline::engine_runs
