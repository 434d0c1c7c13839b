/*
 * Tests the three coroutine tasks that send sign-in requests to an external engine program: code
 * exchange, token refresh and starting the browser flow. ScriptedEngine stands in for the engine,
 * and each script line says what the next run does: read standard input, record the call, write to
 * stdout or stderr, and exit with a code. The tests check how engine output becomes a reply or a
 * rejection, which JSON request goes over standard input, and when the flow opens the browser.
 * They also check that the engine's stderr is relayed line by line without secrets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "captured_stderr.hpp"
#include "fake_app.hpp"
#include "scripted_engine.hpp"
#include "sign_in/token_requests.hpp"

namespace tessaline::sign_in {
namespace {

using testing::FakeApp;
using testing::ScriptedEngine;

template <class T>
T run_task(runtime::Task<T> task) {
    // Spawns the task on the runtime executor and blocks on the future, so an exception thrown
    // inside the task is rethrown here by get().
    return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

// Folds a result into one string so cases can state either outcome as a single expected text.
std::string outcome(const Result<commands::Reply>& result) { return result ? result->text : "error: " + result.error(); }

// These values reappear byte for byte in the expected standard input of the request test.
commands::Invocation exchange_call() {
    commands::Invocation call;
    call.set("code", std::string("4/0AbCd"));
    call.set("codeVerifier", std::string("verifier-43-chars"));
    call.set("clientId", std::string("client.apps"));
    call.set("clientSecret", std::string("s3cret"));
    call.set("redirectUri", std::string("https://callback.example/oauth"));
    call.set("tokenEndpoint", std::string("https://oauth2.example/token"));
    return call;
}

commands::Invocation refresh_call() {
    commands::Invocation call;
    call.set("service", std::string("gmail"));
    call.set("refreshToken", std::string("1//refresh"));
    call.set("clientId", std::string("client.apps"));
    // An empty secret is still sent, as an empty string, in the refresh request.
    call.set("clientSecret", std::string(""));
    call.set("tokenEndpoint", std::string("https://oauth2.example/token"));
    return call;
}

commands::Invocation initiate_call(FakeApp& app) {
    commands::Invocation call;
    call.set("service", std::string("office365"));
    call.set("clientId", std::string("client"));
    call.set("clientSecret", std::string("s3cret"));
    call.set("redirectUri", std::string("https://callback.example/oauth"));
    call.set("authorizationEndpoint", std::string("https://login.example/authorize"));
    call.set("tokenEndpoint", std::string("https://login.example/token"));
    call.set("scope", std::string("offline_access Mail.Send"));
    // The flow start needs an app to open the browser with; FakeApp records every address it is
    // asked to open.
    call.app = &app;
    return call;
}

using testing::stderr_of;

struct TokenCase {
    const char* name;
    bool refresh;  // else exchange
    std::string script;
    std::string want;  // the reply text, or "error: " + the rejection
};

TEST(TokenRequests, RepliesAndRejections) {
    ScriptedEngine engine;
    auto out = ScriptedEngine::out;
    auto err = ScriptedEngine::err;
    // A text line before the JSON does not stop the exchange reply. An exchange error that is null
    // or not text becomes "Unknown error", and a missing description leaves nothing after ": ". A
    // non-zero exit wins over a token on stdout, and its stderr is decoded with U+FFFD
    // replacement. A refresh prefers message over error. It needs a non-empty string token, and
    // with one it passes the whole reply through even beside an error field.
    const TokenCase cases[] = {
        {"exchange answers the token reply", false,
         "read_stdin\n" + out("Requesting token\n{\"access_token\":\"ya29\",\"expires_in\":3599,\"refresh_token\":\"1//r\"}\n"),
         R"({"access_token":"ya29","expires_in":3599,"refresh_token":"1//r"})"},
        {"exchange error null", false, "read_stdin\n" + out("{\"error\":null}"), "error: Token exchange failed: Unknown error: "},
        {"exchange error without description", false, "read_stdin\n" + out("{\"error\":\"invalid_grant\"}"),
         "error: Token exchange failed: invalid_grant: "},
        {"exchange error with description", false, "read_stdin\n" + out("{\"error\":\"invalid_grant\",\"error_description\":\"Bad Request\"}"),
         "error: Token exchange failed: invalid_grant: Bad Request"},
        {"exchange error that is no text", false, "read_stdin\n" + out("{\"error\":{\"code\":400},\"error_description\":7}"),
         "error: Token exchange failed: Unknown error: "},
        {"exchange non-zero exit, stderr decoded lossily", false,
         "read_stdin\n" + out("{\"access_token\":\"x\"}") + err("network down \xFF\n") + "exit 3\n",
         "error: Backend command failed: network down \xEF\xBF\xBD\n"},
        {"refresh with a token", true, "read_stdin\n" + out("{\"access_token\":\"new\",\"expires_in\":3600}"),
         R"({"access_token":"new","expires_in":3600})"},
        {"refresh empty token with message and error", true,
         "read_stdin\n" + out("{\"access_token\":\"\",\"error\":\"invalid_grant\",\"message\":\"Token expired\"}"),
         "error: Token refresh failed: Token expired"},
        {"refresh error only", true, "read_stdin\n" + out("{\"error\":\"invalid_client\"}"), "error: Token refresh failed: invalid_client"},
        {"refresh nothing usable", true, "read_stdin\n" + out("{\"access_token\":5,\"message\":null,\"Success\":false}"),
         "error: Token refresh failed: empty access token"},
        // a reply that says it succeeded but carries no token must not replace the saved sign-in
        {"refresh success without a token", true, "read_stdin\n" + out("{\"Success\":true,\"refresh_token\":\"1//r2\",\"expires_in\":3600}"),
         "error: Token refresh failed: empty access token"},
        {"refresh token beside an error", true, "read_stdin\n" + out("{\"access_token\":\"t\",\"error\":\"ignored\"}"),
         R"({"access_token":"t","error":"ignored"})"},
        {"refresh non-zero exit", true, "read_stdin\n" + err("refused") + "exit 1\n", "error: Backend command failed: refused"},
    };
    for (const auto& c : cases) {
        // The same engine is rescripted for each case, so every case starts from its own script.
        engine.script(c.script);
        auto result = c.refresh ? run_task(refresh_oauth2_token(refresh_call())) : run_task(exchange_oauth2_token(exchange_call()));
        EXPECT_EQ(outcome(result), c.want) << c.name;
    }

    // The parser's detail follows the fixed prefix, so only the prefix is compared.
    engine.script("read_stdin\nout no json here\n");
    auto unparsed = outcome(run_task(exchange_oauth2_token(exchange_call())));
    EXPECT_EQ(unparsed.rfind("error: Failed to parse backend output as JSON: ", 0), 0u) << unparsed;
}

TEST(TokenRequests, RequestsGoOverStandardInputWithSortedKeys) {
    ScriptedEngine engine;
    // One script serves both runs, since each run reads the same script from its start.
    engine.script("read_stdin\nrecord\n" + ScriptedEngine::out("{\"access_token\":\"t\"}"));
    ASSERT_TRUE(run_task(exchange_oauth2_token(exchange_call())));
    ASSERT_TRUE(run_task(refresh_oauth2_token(refresh_call())));
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Nothing secret on the command line, which every local user can read.
    EXPECT_EQ(calls[0]["argv"], Json::parse(R"(["--json","-"])"));
    EXPECT_EQ(calls[1]["argv"], Json::parse(R"(["--json","-"])"));
    // Keys are sorted and in snake case, and a "command" key names the request.
    EXPECT_EQ(calls[0]["stdin"], R"({"client_id":"client.apps","client_secret":"s3cret","code":"4/0AbCd","code_verifier":"verifier-43-chars",)"
                                 R"("command":"exchange_oauth2_token","redirect_uri":"https://callback.example/oauth",)"
                                 R"("token_endpoint":"https://oauth2.example/token"})");
    EXPECT_EQ(calls[1]["stdin"], R"({"client_id":"client.apps","client_secret":"","command":"refresh_oauth2_token",)"
                                 R"("refresh_token":"1//refresh","service":"gmail","token_endpoint":"https://oauth2.example/token"})");
}

TEST(TokenRequests, AMissingEngineIsNamed) {
    ScriptedEngine engine;
    engine.remove_engine();
    // The error names the full engine path it looked for.
    EXPECT_EQ(outcome(run_task(refresh_oauth2_token(refresh_call()))), "error: VantaEngine not found at " + engine.engine_path().string());
}

// opened lists the addresses expected to reach the opener, in order, and open_error makes
// FakeApp's opener fail with that text.
struct InitiateCase {
    const char* name;
    std::string script;
    std::string want;
    std::vector<std::string> opened;
    std::optional<std::string> open_error = std::nullopt;
};

TEST(InitiateOAuth2Flow, OpensOnlyAnHttpsAuthUrlOfASuccessfulRun) {
    ScriptedEngine engine;
    auto out = ScriptedEngine::out;
    const std::string url = "https://login.example/authorize?client_id=client&state=abc";
    // Failures of the flow start are mostly ok replies. A non-zero exit still replies with the
    // engine's JSON, and without JSON it replies with an object holding "error". An AuthUrl that
    // is not text is passed through without opening anything. Only a non-https AuthUrl or a
    // failing opener turns into a rejection. The failing opener still records the address it was
    // asked to open.
    const InitiateCase cases[] = {
        {"success opens the address",
         "read_stdin\n" + out("{\"AuthUrl\":\"" + url + "\",\"Success\":true}"),
         R"({"AuthUrl":")" + url + R"(","Success":true})",
         {url}},
        {"non-zero exit with AuthUrl opens nothing",
         "read_stdin\n" + out("{\"AuthUrl\":\"" + url + "\"}") + "exit 2\n",
         R"({"AuthUrl":")" + url + R"("})",
         {}},
        {"non-zero exit without JSON", "read_stdin\nexit 2\n", R"({"error":"Backend command failed: "})", {}},
        {"AuthUrl a number", "read_stdin\n" + out("{\"AuthUrl\":42}"), R"({"AuthUrl":42})", {}},
        {"AuthUrl null", "read_stdin\n" + out("{\"AuthUrl\":null,\"Success\":false}"), R"({"AuthUrl":null,"Success":false})", {}},
        {"AuthUrl of another scheme",
         "read_stdin\n" + out("{\"AuthUrl\":\"file:///etc/passwd\"}"),
         "error: Failed to open browser: the address is not an https address",
         {}},
        {"AuthUrl plain http",
         "read_stdin\n" + out("{\"AuthUrl\":\"http://login.example/a\"}"),
         "error: Failed to open browser: the address is not an https address",
         {}},
        {"the opener fails",
         "read_stdin\n" + out("{\"AuthUrl\":\"" + url + "\"}"),
         "error: Failed to open browser: no handler for https",
         {url},
         "no handler for https"},
    };
    for (const auto& c : cases) {
        FakeApp app;
        // Set before the run so the opener fails on its first use.
        app.open_url_error = c.open_error;
        engine.script(c.script);
        EXPECT_EQ(outcome(run_task(initiate_oauth2_flow(initiate_call(app)))), c.want) << c.name;
        EXPECT_EQ(app.opened_urls(), c.opened) << c.name;
    }

    FakeApp app;
    // Truncated JSON also comes back as an ok reply whose error field starts with the parse
    // message, and nothing is opened.
    engine.script("read_stdin\nout {\"Success\":\n");
    auto unparsed = outcome(run_task(initiate_oauth2_flow(initiate_call(app))));
    EXPECT_EQ(unparsed.rfind(R"({"error":"Failed to parse backend output as JSON: )", 0), 0u) << unparsed;
    EXPECT_TRUE(app.opened_urls().empty());
}

TEST(InitiateOAuth2Flow, SendsTheOAuth2RequestAndRelaysTheEngineLog) {
    ScriptedEngine engine;
    FakeApp app;
    // The engine's stderr mixes a CRLF ending, an invalid byte and a last line with no line break.
    engine.script("read_stdin\nrecord\n" + ScriptedEngine::err("preparing\r\nbad byte \xC3(\nlast line") +
                  ScriptedEngine::out("{\"Success\":true}"));
    std::string log = stderr_of([&] { EXPECT_EQ(outcome(run_task(initiate_oauth2_flow(initiate_call(app)))), R"({"Success":true})"); },
                                "OAuth backend: last line");
    // Each engine line is printed with the prefix and a single line break: the carriage return is
    // dropped, the bad byte becomes U+FFFD, and the last line gets its own break.
    EXPECT_NE(log.find("OAuth backend: preparing\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OAuth backend: bad byte \xEF\xBF\xBD(\n"), std::string::npos) << log;
    EXPECT_NE(log.find("OAuth backend: last line\n"), std::string::npos) << log;
    // The client secret sent in the request never appears in the relayed log.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;

    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], Json::parse(R"(["--json","-"])"));
    // The flow start uses the request command "oauth2" and otherwise follows the same sorted
    // snake-case form as the token requests.
    EXPECT_EQ(calls[0]["stdin"], R"({"authorization_endpoint":"https://login.example/authorize","client_id":"client",)"
                                 R"("client_secret":"s3cret","command":"oauth2","redirect_uri":"https://callback.example/oauth",)"
                                 R"("scope":"offline_access Mail.Send","service":"office365","token_endpoint":"https://login.example/token"})");
}

TEST(InitiateOAuth2Flow, HttpsAddressRule) {
    // The scheme is matched regardless of letter case, but a host after "//" is required. A
    // leading blank, plain http, another scheme and an empty string are all refused.
    const std::pair<const char*, bool> cases[] = {
        {"https://login.example/authorize?x=1", true},
        {"HTTPS://login.example/", true},
        {"https:///no-host", false},
        {"https:relative", false},
        {"http://login.example/", false},
        {"javascript:alert(1)", false},
        {" https://login.example/", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(is_https_address(url), want) << url;
}

}  // namespace
}  // namespace tessaline::sign_in
