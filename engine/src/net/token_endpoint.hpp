#pragma once
// Form POSTs to an OAuth token endpoint, and the engine's replies built from its answers.
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace vanta::net {

using tessaline::Json;
using tessaline::Result;

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Secrets may only travel encrypted: https, or plain http to this machine's loopback.
Result<void> check_endpoint_url(const std::string& url);

// application/x-www-form-urlencoded POST; redirects are not followed (the body holds secrets).
Result<HttpAnswer> post_form(const std::string& url, const FormFields& fields);

// The engine's reply to a token request: the endpoint's JSON with "Success" beside it; or, when
// the endpoint refused, its "error" and "error_description" with "message"; or the same three
// members naming why there was no usable answer.
Json token_reply(const Result<HttpAnswer>& answer, bool refresh);

// "Could not reach the token endpoint" style replies for requests that never left the engine.
Json token_error(const std::string& error, const std::string& description);

}  // namespace vanta::net
