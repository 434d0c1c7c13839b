#pragma once
// The mail account that a send and a credential check name: thirteen fields, read from the page
// under one set of keys and handed to the engine under another. Both lists live in one table.
#include <initializer_list>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "commands/arguments.hpp"

namespace tessaline::engine_runs {

struct MailAccount {
    std::string email_service, username, password, server, destination_folder, tenant_id, client_id, client_secret, port;
    bool use_ssl = false, use_oauth = false;
    std::string oauth_token, refresh_token;
};

// The account's argument rows in the page's order, between `before` and `after`: the first
// missing or mistyped key in that order names the whole rejection.
std::vector<commands::ArgSpec> with_account_args(std::initializer_list<commands::ArgSpec> before, std::initializer_list<commands::ArgSpec> after);

// The account of a call whose row holds the account's arguments.
MailAccount read_mail_account(const commands::Invocation& invocation);

// Adds the account's keys to an engine request (snake case, as the engine reads them).
void add_mail_account(Json& request, const MailAccount& account);

}  // namespace tessaline::engine_runs
