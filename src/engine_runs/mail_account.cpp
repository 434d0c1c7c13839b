/*
 * Maps the thirteen MailAccount members through one table of page key, engine key and member
 * pointer. The argument specs, the read from an invocation and the engine request all walk the
 * same rows in the same order. The type of a row's member pointer, string or bool, decides whether
 * that field is declared as Arg::Text or Arg::Bool and read as text or as a boolean.
 */
#include "engine_runs/mail_account.hpp"

#include <variant>

namespace tessaline::engine_runs {

namespace {

struct AccountField {
    const char* page_key;
    const char* engine_key;
    // The alternative held tells which kind of field this is, and the pointer reaches that member
    // in any MailAccount.
    std::variant<std::string MailAccount::*, bool MailAccount::*> member;
};

// Row order is the order of the argument specs, so it decides which missing key is reported first;
// port is a text field, not a number.
const AccountField kFields[] = {
    {"emailService", "email_service", &MailAccount::email_service},
    {"username", "username", &MailAccount::username},
    {"password", "password", &MailAccount::password},
    {"server", "server", &MailAccount::server},
    {"destinationFolder", "destination_folder", &MailAccount::destination_folder},
    {"tenantId", "tenant_id", &MailAccount::tenant_id},
    {"clientId", "client_id", &MailAccount::client_id},
    {"clientSecret", "client_secret", &MailAccount::client_secret},
    {"port", "port", &MailAccount::port},
    {"useSsl", "use_ssl", &MailAccount::use_ssl},
    {"useOauth", "use_oauth", &MailAccount::use_oauth},
    {"oauthToken", "oauth_token", &MailAccount::oauth_token},
    {"refreshToken", "refresh_token", &MailAccount::refresh_token},
};

bool is_flag(const AccountField& field) { return std::holds_alternative<bool MailAccount::*>(field.member); }

}  // namespace

std::vector<commands::ArgSpec> with_account_args(std::initializer_list<commands::ArgSpec> before, std::initializer_list<commands::ArgSpec> after) {
    std::vector<commands::ArgSpec> specs(before);
    for (const AccountField& field : kFields) {
        specs.push_back({field.page_key, is_flag(field) ? commands::Arg::Bool : commands::Arg::Text});
    }
    specs.insert(specs.end(), after);
    return specs;
}

MailAccount read_mail_account(const commands::Invocation& invocation) {
    MailAccount account;
    for (const AccountField& field : kFields) {
        // get_if gives a pointer to the bool member pointer, so *flag is the member pointer itself
        // and account.*(*flag) is the field.
        if (auto flag = std::get_if<bool MailAccount::*>(&field.member)) {
            account.*(*flag) = invocation.boolean(field.page_key);
        } else {
            account.*std::get<std::string MailAccount::*>(field.member) = invocation.text(field.page_key);
        }
    }
    return account;
}

void add_mail_account(Json& request, const MailAccount& account) {
    for (const AccountField& field : kFields) {
        // The generic lambda is instantiated for both pointer types, so each field goes in as a
        // JSON string or boolean and replaces any value already under that key.
        std::visit([&](auto member) { request[field.engine_key] = account.*member; }, field.member);
    }
}

}  // namespace tessaline::engine_runs
