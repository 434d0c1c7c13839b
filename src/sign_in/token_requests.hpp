#pragma once
// Sign-in requests that go through the engine: preparing an authorisation, exchanging a code for
// tokens, refreshing a token. The host itself never talks to a token service.
#include "common/result.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::sign_in {

// {service, clientId, clientSecret, redirectUri, authorizationEndpoint, tokenEndpoint, scope} ->
// the engine's reply; its AuthUrl, when an https address, is opened in the browser.
runtime::Task<Result<commands::Reply>> initiate_oauth2_flow(commands::Invocation invocation);

// {code, codeVerifier, clientId, clientSecret, redirectUri, tokenEndpoint} -> the token answer.
runtime::Task<Result<commands::Reply>> exchange_oauth2_token(commands::Invocation invocation);

// {service, refreshToken, clientId, clientSecret, tokenEndpoint} -> the token answer.
runtime::Task<Result<commands::Reply>> refresh_oauth2_token(commands::Invocation invocation);

// Copies the engine's diagnostic lines to our standard error, each after "OAuth backend: ".
runtime::Task<void> relay_oauth_backend_log(platform::LineReader lines);

// True for an absolute https address with a host: the only kind of AuthUrl we open.
bool is_https_address(const std::string& url);

}  // namespace tessaline::sign_in
