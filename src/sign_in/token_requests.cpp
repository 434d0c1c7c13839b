/*
 * Runs the three sign-in requests through the engine program, writing each one as JSON on its
 * standard input. Each request copies page arguments to the engine's key names through a fixed
 * table. The token exchange and refresh turn the parsed reply into a result or a prefixed failure.
 * Starting a sign-in instead relays standard error to the diagnostics line by line while the
 * engine runs, and opens the returned AuthUrl in the browser when it is an https address.
 */
#include "sign_in/token_requests.hpp"

#include <span>

#include <boost/url/parse.hpp>

#include "common/utf8.hpp"
#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_service/engine_locator.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::sign_in {

namespace {

// The request goes over standard input: a command line is readable by every local user, and
// these requests carry client secrets, codes and refresh tokens.
const std::vector<std::string> kJsonFromStdin = {"--json", "-"};

// request_key names the member sent to the engine, and argument_key names the page argument it is
// copied from.
struct KeyPair {
    const char* request_key;
    const char* argument_key;
};

constexpr KeyPair kOAuth2Keys[] = {
    {"authorization_endpoint", "authorizationEndpoint"},
    {"client_id", "clientId"},
    {"client_secret", "clientSecret"},
    {"redirect_uri", "redirectUri"},
    {"scope", "scope"},
    {"service", "service"},
    {"token_endpoint", "tokenEndpoint"},
};

constexpr KeyPair kExchangeKeys[] = {
    {"client_id", "clientId"},         {"client_secret", "clientSecret"}, {"code", "code"},
    {"code_verifier", "codeVerifier"}, {"redirect_uri", "redirectUri"},   {"token_endpoint", "tokenEndpoint"},
};

constexpr KeyPair kRefreshKeys[] = {
    {"client_id", "clientId"}, {"client_secret", "clientSecret"},   {"refresh_token", "refreshToken"},
    {"service", "service"},    {"token_endpoint", "tokenEndpoint"},
};

// Compact JSON with the keys in byte order, every value the argument's text unchanged.
std::string request_text(const commands::Invocation& invocation, const char* command, std::span<const KeyPair> keys) {
    // Every listed key is filled from the invocation's text, and command is never overwritten
    // because no table uses that key.
    Json request = Json::object();
    request["command"] = command;
    for (const auto& key : keys) request[key.request_key] = invocation.text(key.argument_key);
    return request.dump();
}

const std::string* text_member(const Json& reply, const char* key) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return nullptr;
    // The pointer points into reply, so it is valid only while reply lives unchanged.
    return &it->get_ref<const std::string&>();
}

// Start the engine, write the request, collect both outputs whole; the failure texts of the two
// token commands.
runtime::Task<Result<Json>> run_token_request(std::string request) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    auto child = engine_runs::start_engine(*engine, kJsonFromStdin, platform::Stdio::Pipe);
    if (!child) co_return fail(child.error());
    auto collected = co_await platform::collect(std::move(child).value(), std::move(request));
    if (!collected) co_return fail("Failed to execute backend: " + collected.error());
    // A nonzero exit fails with the engine's standard error text, even if its standard output held
    // a reply.
    if (collected->exit_code != 0) {
        co_return fail("Backend command failed: " + lossy_utf8(collected->err));
    }
    auto reply = engine_runs::parse_backend_output(collected->out);
    if (!reply) co_return fail(reply.error());
    co_return std::move(reply).value();
}

}  // namespace

bool is_https_address(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() && !parsed->host().empty();
}

runtime::Task<void> relay_oauth_backend_log(platform::LineReader lines) {
    for (;;) {
        auto line = co_await lines.next_line();
        // Stops at a read error or at the end of the stream; the reader is closed either way.
        if (!line || !line->has_value()) break;
        // A stray byte that is not UTF-8 costs that character, not the rest of the log.
        platform::diagnostic("OAuth backend: " + lossy_utf8(**line));
    }
    lines.close();
}

runtime::Task<Result<commands::Reply>> initiate_oauth2_flow(commands::Invocation invocation) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    std::string request = request_text(invocation, "oauth2", kOAuth2Keys);
    auto child = engine_runs::start_engine(*engine, kJsonFromStdin, platform::Stdio::Pipe);
    if (!child) co_return fail(child.error());

    auto executor = co_await boost::asio::this_coro::executor;
    // The relay runs as its own task, reading lines while the engine is still working, and it ends
    // when the engine closes its standard error.
    platform::LineReader lines(platform::make_stream(executor, child->take_stderr()));
    runtime::spawn(relay_oauth_backend_log(std::move(lines)));

    auto collected = co_await platform::collect(std::move(child).value(), std::move(request));
    if (!collected) co_return fail("Failed to wait for backend: " + collected.error());
    auto reply = engine_runs::parse_backend_output(collected->out);
    // On a nonzero exit, a reply that parsed is passed on as is; only when none parsed does the
    // page get an error object, as a successful reply rather than a failure.
    if (collected->exit_code != 0) {
        // The relay owns standard error, so nothing was collected of it.
        if (reply) co_return commands::Reply(*reply);
        co_return commands::Reply(Json{{"error", "Backend command failed: " + collected->err}});
    }
    // A parse failure after a clean exit also becomes an error object in a normal reply, not a
    // failed command.
    Json result = reply ? std::move(reply).value() : Json{{"error", reply.error()}};
    // The browser is opened only when the reply has a text AuthUrl; otherwise the reply goes back
    // without opening anything.
    if (const std::string* auth_url = text_member(result, "AuthUrl")) {
        // Only a secure web address goes to the browser; anything else could start another program.
        if (!is_https_address(*auth_url)) co_return fail("Failed to open browser: the address is not an https address");
        auto opened = invocation.app->open_url(*auth_url);
        if (!opened) co_return fail("Failed to open browser: " + opened.error());
    }
    co_return commands::Reply(result);
}

runtime::Task<Result<commands::Reply>> exchange_oauth2_token(commands::Invocation invocation) {
    auto reply = co_await run_token_request(request_text(invocation, "exchange_oauth2_token", kExchangeKeys));
    if (!reply) co_return fail(reply.error());
    // An object with an error member fails even if that member is not text; missing parts read as
    // Unknown error and an empty description, e.g. {"error":"invalid_grant"} gives "Token exchange
    // failed: invalid_grant: ".
    if (reply->is_object() && reply->contains("error")) {
        const std::string* error = text_member(*reply, "error");
        const std::string* description = text_member(*reply, "error_description");
        co_return fail("Token exchange failed: " + (error ? *error : std::string("Unknown error")) + ": " +
                       (description ? *description : std::string()));
    }
    co_return commands::Reply(*reply);
}

runtime::Task<Result<commands::Reply>> refresh_oauth2_token(commands::Invocation invocation) {
    auto reply = co_await run_token_request(request_text(invocation, "refresh_oauth2_token", kRefreshKeys));
    if (!reply) co_return fail(reply.error());
    // Success needs a non-empty access_token text; otherwise message is used before error, and
    // when neither is present the empty-token text is used.
    if (const std::string* token = text_member(*reply, "access_token"); token && !token->empty()) {
        co_return commands::Reply(*reply);
    }
    if (const std::string* message = text_member(*reply, "message")) co_return fail("Token refresh failed: " + *message);
    if (const std::string* error = text_member(*reply, "error")) co_return fail("Token refresh failed: " + *error);
    co_return fail("Token refresh failed: empty access token");
}

}  // namespace tessaline::sign_in
