// The --json command table: one row per request name. The mail-account work (IMAP upload through
// libcurl, credential checks, OAuth token requests) lives in net/.
#include "commands/json_commands.hpp"

#include <functional>
#include <string_view>

#include "common/json_parse.hpp"
#include "net/mail_account.hpp"
#include "net/oauth.hpp"
#include "net/send_run.hpp"
#include "run/output.hpp"
#include "run/run_log.hpp"

namespace vanta {
namespace {

using Handler = std::function<CommandOutcome(const Json& request)>;

struct Row {
    const char* name;
    Handler handler;
};

CommandOutcome validate_credentials(const Json& request) {
    net::CheckOutcome outcome = net::check_credentials(request);
    return {std::move(outcome.reply), outcome.exit_code};
}

CommandOutcome send(const Json& request) {
    ProgressChannel progress;
    net::SendOutcome outcome = net::run_send(request, progress);
    return {std::move(outcome.reply), outcome.exit_code};
}

CommandOutcome oauth2(const Json& request) {
    Json reply = net::oauth2_auth_url(request);
    int code = reply.value("Success", false) ? 0 : 1;
    return {std::move(reply), code};
}

// The sign-in reads a token reply only after exit code 0; a refusal travels in "error".
CommandOutcome exchange_oauth2_token(const Json& request) { return {net::exchange_code(request), 0}; }
CommandOutcome refresh_oauth2_token(const Json& request) { return {net::refresh_token(request), 0}; }

const Row kRows[] = {
    {"validate-credentials", validate_credentials}, {"send", send}, {"oauth2", oauth2}, {"exchange_oauth2_token", exchange_oauth2_token},
    {"refresh_oauth2_token", refresh_oauth2_token},
};

}  // namespace

CommandOutcome run_json_request(const Json& request) {
    if (!request.is_object()) return {Json{{"Success", false}, {"Error", "The request is not a JSON object"}}, 2};
    if (tessaline::holds_nul_text(request))
        return {Json{{"Success", false}, {"Error", "The request is refused: a text in it holds a NUL byte"}}, 2};
    auto command = request.find("command");
    if (command == request.end() || !command->is_string()) {
        return {Json{{"Success", false}, {"Error", "The request has no command"}}, 2};
    }
    const std::string name = command->get<std::string>();
    for (const Row& row : kRows) {
        if (name == row.name) {
            // Only the command's name reaches the log: requests carry passwords and tokens.
            run_log().line("json command: " + name);
            return row.handler(request);
        }
    }
    return {Json{{"Success", false}, {"Error", "Unknown command: " + name}}, 2};
}

}  // namespace vanta
