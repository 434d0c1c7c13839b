#include "engine_runs/engine_queries.hpp"

#include <chrono>
#include <cstdio>

#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_service/engine_locator.hpp"

namespace tessaline::engine_runs {

Json credential_check_request(const CredentialCheck& check) {
    return Json{{"client_id", check.client_id},
                {"client_secret", check.client_secret},
                {"command", "validate-credentials"},
                {"destination_folder", check.destination_folder},
                {"email_service", check.email_service},
                {"oauth_token", check.oauth_token},
                {"password", check.password},
                {"port", check.port},
                {"refresh_token", check.refresh_token},
                {"server", check.server},
                {"tenant_id", check.tenant_id},
                {"use_oauth", check.use_oauth},
                {"use_ssl", check.use_ssl},
                {"username", check.username}};
}

Result<shell::Reply> run_explore(const std::string& pst_file_path) {
    auto started = std::chrono::steady_clock::now();
    diagnostic("🔍 Starting pst_explore for: " + pst_file_path);
    auto engine = engine_service::resolve_engine_path();
    if (!engine) return fail(engine.error());
    auto collected = run_collected_blocking(*engine, {"explore", pst_file_path});
    if (!collected) return fail(collected.error());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    diagnostic(std::string("⏱️  pst_explore took: ") + elapsed + "s (spawned new process)");
    return shell::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

Result<shell::Reply> run_validate_credentials(const CredentialCheck& check) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) return fail(engine.error());
    // The password and tokens go over standard input, never on the command line.
    std::string request = credential_check_request(check).dump(-1, ' ', false, Json::error_handler_t::replace);
    auto collected = run_collected_blocking(*engine, {"--json", "-"}, std::move(request));
    if (!collected) return fail(collected.error());
    return shell::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

Result<shell::Reply> run_extract_attachment(const std::string& pst_file_path, const std::string& message_id,
                                            std::int32_t attachment_index) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) return fail(engine.error());
    auto collected = run_collected_blocking(
        *engine, {"extract-attachment", pst_file_path, message_id, std::to_string(attachment_index)});
    if (!collected) return fail(collected.error());
    return shell::Reply(engine_output_reply(collected->exit_code, collected->out, collected->err));
}

Result<shell::Reply> pst_explore(const shell::Invocation& invocation) { return run_explore(invocation.text("pstFilePath")); }

Result<shell::Reply> validate_credentials(const shell::Invocation& invocation) {
    CredentialCheck check;
    check.email_service = invocation.text("emailService");
    check.username = invocation.text("username");
    check.password = invocation.text("password");
    check.server = invocation.text("server");
    check.destination_folder = invocation.text("destinationFolder");
    check.tenant_id = invocation.text("tenantId");
    check.client_id = invocation.text("clientId");
    check.client_secret = invocation.text("clientSecret");
    check.port = invocation.text("port");
    check.use_ssl = invocation.boolean("useSsl");
    check.use_oauth = invocation.boolean("useOauth");
    check.oauth_token = invocation.text("oauthToken");
    check.refresh_token = invocation.text("refreshToken");
    return run_validate_credentials(check);
}

Result<shell::Reply> pst_extract_attachment(const shell::Invocation& invocation) {
    return run_extract_attachment(invocation.text("pstFilePath"), invocation.text("messageId"),
                                  invocation.i32("attachmentIndex"));
}

}  // namespace tessaline::engine_runs
