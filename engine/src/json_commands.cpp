// The --json command table. The network side (IMAP upload through libcurl, credential checks,
// OAuth token requests) replaces the stubs below with real handlers; the table and the reply
// shapes stay.
#include "json_commands.hpp"

#include <functional>
#include <string_view>

#include "run_log.hpp"

namespace vanta {
namespace {

using Handler = std::function<CommandOutcome(const Json& request)>;

struct Row {
    const char* name;
    Handler handler;
};

CommandOutcome not_yet(const std::string& what) {
    std::string text = what + " is not available in this version of the engine yet";
    // Token requests are read by the sign-in code, which looks at the lower-case "error".
    return {Json{{"Success", false}, {"Error", text}, {"error", text}}, 1};
}

CommandOutcome validate_credentials(const Json&) { return not_yet("Checking mail account credentials"); }
CommandOutcome send(const Json&) { return not_yet("Sending to a mail account"); }
CommandOutcome oauth2(const Json&) { return not_yet("Preparing an OAuth sign-in"); }
CommandOutcome exchange_oauth2_token(const Json&) { return not_yet("Exchanging an authorisation code"); }
CommandOutcome refresh_oauth2_token(const Json&) { return not_yet("Refreshing an access token"); }

const Row kRows[] = {
    {"validate-credentials", validate_credentials},
    {"send", send},
    {"oauth2", oauth2},
    {"exchange_oauth2_token", exchange_oauth2_token},
    {"refresh_oauth2_token", refresh_oauth2_token},
};

}  // namespace

CommandOutcome run_json_request(const Json& request) {
    if (!request.is_object()) return {Json{{"Success", false}, {"Error", "The request is not a JSON object"}}, 2};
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

std::string json_command_names() {
    std::string names;
    for (const Row& row : kRows) {
        if (!names.empty()) names += ", ";
        names += row.name;
    }
    return names;
}

}  // namespace vanta
