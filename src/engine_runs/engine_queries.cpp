/*
 * Runs three blocking engine queries: the folder tree of a file, a mail credential check and one
 * attachment. Each resolves the engine path, runs the engine once through run_collected_blocking
 * and turns its exit code, standard output and standard error into a reply with
 * engine_output_reply. The credential check differs: its request is sent as JSON on standard
 * input, not as arguments. The invocation wrappers only read named fields and call the matching
 * run_ function.
 */
#include "engine_runs/engine_queries.hpp"

#include <chrono>
#include <cstdio>

#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_service/engine_locator.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::engine_runs {

Json credential_check_request(const MailAccount& account) {
    // The "command" member selects the check; add_mail_account then adds the account's fields to
    // the same object.
    Json request{{"command", "validate-credentials"}};
    add_mail_account(request, account);
    return request;
}

Result<commands::Reply> run_explore(const std::string& pst_file_path) {
    // The clock starts before the engine lookup, so the logged time covers lookup, spawn and the
    // engine's work.
    auto started = std::chrono::steady_clock::now();
    platform::diagnostic("🔍 Starting pst_explore for: " + pst_file_path);
    auto engine = engine_service::resolve_engine_path();
    if (!engine) return fail(engine.error());
    auto collected = run_collected_blocking(*engine, {"explore", pst_file_path});
    if (!collected) return fail(collected.error());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[64];
    // Two decimals, so 1.234 seconds is logged as "1.23".
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    platform::diagnostic(std::string("⏱️  pst_explore took: ") + elapsed + "s (spawned new process)");
    return commands::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

Result<commands::Reply> run_validate_credentials(const MailAccount& account) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) return fail(engine.error());
    // The password and tokens go over standard input, never on the command line.
    std::string request = credential_check_request(account).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Passing the request makes run_collected_blocking pipe it to standard input, and "-" tells
    // the engine to read its JSON from there.
    auto collected = run_collected_blocking(*engine, {"--json", "-"}, std::move(request));
    if (!collected) return fail(collected.error());
    return commands::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

Result<commands::Reply> run_extract_attachment(const std::string& pst_file_path, const std::string& message_id, std::int32_t attachment_index) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) return fail(engine.error());
    // The index goes as decimal text, so -1 becomes "-1" with no range check here.
    auto collected = run_collected_blocking(*engine, {"extract-attachment", pst_file_path, message_id, std::to_string(attachment_index)});
    if (!collected) return fail(collected.error());
    return commands::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

Result<commands::Reply> pst_explore(const commands::Invocation& invocation) { return run_explore(invocation.text("pstFilePath")); }

Result<commands::Reply> validate_credentials(const commands::Invocation& invocation) {
    return run_validate_credentials(read_mail_account(invocation));
}

Result<commands::Reply> pst_extract_attachment(const commands::Invocation& invocation) {
    return run_extract_attachment(invocation.text("pstFilePath"), invocation.text("messageId"), invocation.i32("attachmentIndex"));
}

}  // namespace tessaline::engine_runs
