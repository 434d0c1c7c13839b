#pragma once
// The OAuth requests of the sign-in: the authorisation address, code exchange, refresh, and the
// client-credentials token of an Office 365 enterprise app.
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace vanta::net {

using tessaline::Json;
using tessaline::Result;

// {"Success", "AuthUrl", "State"} from an "oauth2" request; no network.
Json oauth2_auth_url(const Json& request);
// Form POSTs to the request's token_endpoint; replies as token_reply() makes them.
Json exchange_code(const Json& request);
Json refresh_token(const Json& request);

// An app-only access token for IMAP from a tenant's token endpoint. `authority` is the sign-in
// host's base address (tests point it at a local endpoint).
Result<std::string> client_credentials_token(const std::string& authority, const std::string& tenant, const std::string& client_id,
                                             const std::string& client_secret, const std::string& scope);

}  // namespace vanta::net
