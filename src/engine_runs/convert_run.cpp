/*
 * Builds the engine's "convert" command line from a request and runs it as one relayed engine run.
 * The fixed positional arguments and the pause marker come first. Each key of the options object
 * then follows as a kebab-case flag with its JSON value as text. run_convert resolves the engine,
 * makes an operation id and a pause marker path, and announces convert-started with the checkpoint
 * path. It hands standard error to the convert progress relay. pst_convert only reads the request
 * fields from an invocation.
 */
#include "engine_runs/convert_run.hpp"

#include "engine_runs/engine_start.hpp"
#include "engine_runs/operation_registry.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_runs/progress_relay.hpp"
#include "engine_service/engine_locator.hpp"
#include "platform/paths.hpp"

namespace tessaline::engine_runs {

std::string to_kebab_case(std::string_view key) {
    std::string flag;
    flag.reserve(key.size() + 4);
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c == '_') {
            flag.push_back('-');
        } else if (c >= 'A' && c <= 'Z') {
            // A capital after the first character gets a hyphen: "maxItems" gives "max-items",
            // "ID" gives "i-d", and "a_B" gives "a--b".
            if (i > 0) flag.push_back('-');
            flag.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            flag.push_back(c);
        }
    }
    return flag;
}

std::string option_value_text(const Json& value) {
    // Only double quotes at the two ends are stripped, so the string "pdf" gives pdf, 3 gives 3
    // and true gives true, while escapes inside a string stay as JSON writes them.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::size_t begin = text.find_first_not_of('"');
    // A value made only of quotes, such as the empty string, gives empty text.
    if (begin == std::string::npos) return {};
    std::size_t end = text.find_last_not_of('"');
    return text.substr(begin, end - begin + 1);
}

Result<std::vector<std::string>> option_arguments(const std::optional<Json>& options) {
    std::vector<std::string> args;
    // Absent or non-object options give no flags rather than an error.
    if (!options || !options->is_object()) return args;
    for (const auto& [key, value] : options->items()) {
        // Any key becomes a flag, as the engine reads every "--<flag> <value>" pair. Refused only: a
        // second pause marker that would point the engine elsewhere, and a NUL, at which the
        // engine's argument would end.
        std::string flag = to_kebab_case(key);
        if (flag == "pause-file" || key.find('\0') != std::string::npos) {
            return fail("Invalid conversion option name: " + std::string(key));
        }
        args.push_back("--" + flag);
        args.push_back(option_value_text(value));
    }
    return args;
}

Result<std::vector<std::string>> convert_arguments(const ConvertRequest& request, const std::string& pause_file) {
    auto options = option_arguments(request.options);
    if (!options) return fail(options.error());
    // Options are appended after --pause-file, and option_arguments refuses a second one, so the
    // marker given here is the only one the engine sees.
    std::vector<std::string> args{"convert",          request.pst_file_path, request.format, request.output_directory,
                                  request.message_id, "--pause-file",        pause_file};
    args.insert(args.end(), options->begin(), options->end());
    return args;
}


runtime::Task<Result<commands::Reply>> run_convert(ConvertRequest request, framework::AppHandle* app) {
    // Each early failure returns before run_relayed, so nothing is registered or cleaned up for
    // it.
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    auto id = new_operation_id("conv_");
    if (!id) co_return fail(id.error());
    auto pause_file = pause_marker_path(*id);
    if (!pause_file) co_return fail("Failed to execute backend: " + pause_file.error());
    auto args = convert_arguments(request, *pause_file);
    if (!args) co_return fail(args.error());

    RelayedRun run;
    run.engine = *engine;
    run.args = std::move(args).value();
    run.id = *id;
    // The checkpoint is derived from the same four request fields the engine gets, so run_relayed
    // can remove its half-written copies after the run.
    const std::filesystem::path checkpoint =
        platform::checkpoint_file(request.pst_file_path, request.format, request.output_directory, request.message_id);
    run.checkpoint = checkpoint;
    // Captures by reference: run_relayed calls it before it returns, and this coroutine awaits
    // run_relayed, so request, id and pause_file are still alive.
    run.announce = [&] {
        if (app == nullptr) return;
        (void)app->emit("convert-started", Json{{"checkpointPath", checkpoint.string()},
                                                {"conversionId", *id},
                                                {"filePath", request.pst_file_path},
                                                {"format", request.format},
                                                {"pauseFile", *pause_file}});
    };
    // Captures by value, because the relay is spawned and may go on after the answer while
    // something still holds standard error open.
    run.relay = [app, id = *id](platform::LineReader reader, std::shared_ptr<RelayWatch> watch) {
        return relay_convert_progress(app, std::move(reader), id, std::move(watch));
    };
    auto collected = co_await run_relayed(std::move(run));
    if (!collected) co_return fail(collected.error());
    // Standard error is passed as empty because the relay owns that stream.
    co_return commands::Reply(engine_output_reply(collected->exit_code, collected->out, ""));
}

runtime::Task<Result<commands::Reply>> pst_convert(commands::Invocation invocation) {
    ConvertRequest request{invocation.text("pstFilePath"), invocation.text("format"), invocation.text("outputDirectory"),
                           invocation.text("messageId"), invocation.opt_json("options")};
    co_return co_await run_convert(std::move(request), invocation.app);
}

}  // namespace tessaline::engine_runs
