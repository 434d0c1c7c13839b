#pragma once
// The account a validate-credentials or send request names: which service, how to reach and
// sign in to it, or which Thunderbird profile.
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "net/imap_session.hpp"

namespace vanta::net {

using tessaline::Json;
using tessaline::Result;

enum class Service { Imap, Gmail, Office365, Thunderbird };

struct MailAccount {
    Service service = Service::Imap;
    std::string service_name;  // as the request gave it
    ImapAccount imap;
    // Office 365 enterprise app: the access token comes from the tenant with these.
    bool client_credentials = false;
    std::string tenant_id, client_id, client_secret;
    // Implicit TLS was a guess from the port: on a handshake failure try STARTTLS instead.
    bool may_fall_back_to_starttls = false;
    std::filesystem::path profile;  // Thunderbird; empty: find the default one
};

// Reads the request's keys (email_service, server, port, use_ssl, username, password,
// use_oauth, oauth_token, tenant_id, client_id, client_secret).
Result<MailAccount> read_account(const Json& request);

// Connects and signs in, fetching the app token first for an enterprise app. `sign_in_refused`,
// when given, is set when the server refused the account's sign-in.
Result<std::unique_ptr<ImapSession>> connect(const MailAccount& account, bool* sign_in_refused = nullptr);

// The reply of validate-credentials and its exit code.
struct CheckOutcome {
    Json reply;
    int exit_code = 0;
};
CheckOutcome check_credentials(const Json& request);

// Where an Office 365 enterprise app asks for its token; tests point it at a local endpoint.
std::string& office365_authority();

}  // namespace vanta::net
