// oauth2, exchange_oauth2_token and refresh_oauth2_token through the real engine, against a
// token endpoint on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine_runner.hpp"
#include "net/oauth.hpp"

using namespace net_test;

namespace {

// Starts token_server.py on loopback for each test. It writes every request it receives to
// requests.jsonl, and base_ is its plain-http address.
class TokenRequests : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = dir_.path() / "requests.jsonl";
        server_ = std::make_unique<ScriptServer>("token_server.py", std::vector<std::string>{log_.string()});
        ASSERT_TRUE(server_->ok()) << python() << " could not start the token endpoint (token_server.py)";
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }

    // APPDATA points at dir_/data, so whatever the engine writes there lands where
    // appears_anywhere later looks.
    EngineRun run(const Json& request) {
        RunOptions options;
        options.env["APPDATA"] = (dir_.path() / "data").string();
        return run_engine(request, options);
    }

    // Re-reads the log on each call, so it reflects every request made so far.
    std::vector<Json> requests_seen() const { return read_json_lines(log_); }

    TempDir dir_;
    std::filesystem::path log_;
    std::unique_ptr<ScriptServer> server_;
    std::string base_;
};

// The code, endpoint and secret vary by case. The secret, code and verifier are the strings the
// leak checks search for.
Json exchange(const std::string& endpoint, const std::string& code) {
    return Json{{"command", "exchange_oauth2_token"}, {"client_id", "client-1"},
                {"client_secret", "very-secret-1"},   {"code", code},
                {"code_verifier", "verifier-123"},    {"redirect_uri", "https://example.com/auth/app/callback.php"},
                {"token_endpoint", endpoint}};
}

}  // namespace

// The values at-1, rt-1 and 3599 are the answers token_server.py gives for "good-code" at /token.
TEST_F(TokenRequests, ExchangePostsTheFormAndAnswersTheTokens) {
    EngineRun run = this->run(exchange(base_ + "/token", "good-code"));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.reply["access_token"], "at-1");
    EXPECT_EQ(run.reply["refresh_token"], "rt-1");
    EXPECT_EQ(run.reply["expires_in"], 3599);
    EXPECT_TRUE(run.reply.contains("id_token"));
    EXPECT_FALSE(run.reply.contains("error"));

    auto seen = requests_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["content_type"], "application/x-www-form-urlencoded");
    const Json& form = seen[0]["form"];
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["code"], "good-code");
    EXPECT_EQ(form["code_verifier"], "verifier-123");
    EXPECT_EQ(form["client_id"], "client-1");
    EXPECT_EQ(form["client_secret"], "very-secret-1");
    EXPECT_EQ(form["redirect_uri"], "https://example.com/auth/app/callback.php");
    for (const char* secret : {"very-secret-1", "good-code", "verifier-123"}) {
        EXPECT_FALSE(run.err.find(secret) != std::string::npos) << secret << " on stderr";
    }
    // The reply carries the tokens (that is its job), but no log file may.
    EngineRun clean = run;
    clean.out.clear();
    EXPECT_FALSE(appears_anywhere("very-secret-1", dir_.path() / "data", clean));
    EXPECT_FALSE(appears_anywhere("at-1", dir_.path() / "data", clean));
}

TEST_F(TokenRequests, RefreshAnswersBothSpellings) {
    Json request{{"command", "refresh_oauth2_token"}, {"client_id", "client-1"}, {"client_secret", "very-secret-1"},
                 {"refresh_token", "rt-1"},           {"service", "gmail"},      {"token_endpoint", base_ + "/token"}};
    EngineRun run = this->run(request);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.reply["access_token"], "at-2");
    EXPECT_EQ(run.reply["AccessToken"], "at-2");
    EXPECT_EQ(run.reply["Success"], true);
    EXPECT_EQ(run.reply["expires_in"], 3600);
    EXPECT_EQ(requests_seen().at(0)["form"]["grant_type"], "refresh_token");
    // The EngineRun built here holds only stderr, keeping the refresh token in the reply out of
    // the search.
    EXPECT_FALSE(appears_anywhere("rt-1", dir_.path() / "data", EngineRun{0, "", run.err, nullptr, {}}));
}

// Every failure still exits 0. The refusal is reported in the error and error_description fields
// and no access_token is returned.
TEST_F(TokenRequests, RefusalsAndUnreachableEndpointsAnswerErrorAndDescription) {
    struct Case {
        const char* name;
        Json request;
        const char* error;
        const char* description_part;
    };
    // Nothing listens on this port, so that case reaches no server at all.
    int closed = free_port();
    // Plain http is accepted for the loopback server but refused for an address off this machine.
    // A missing endpoint is refused before any request is made.
    const Case kCases[] = {
        {"refused code", exchange(base_ + "/token", "bad-code"), "invalid_grant", "Bad Request"},
        {"revoked refresh token",
         Json{{"command", "refresh_oauth2_token"},
              {"refresh_token", "old"},
              {"client_id", "c"},
              {"client_secret", "s"},
              {"service", "gmail"},
              {"token_endpoint", base_ + "/token"}},
         "invalid_grant", "expired or revoked"},
        {"answer without JSON", exchange(base_ + "/html", "good-code"), "invalid_response", "HTTP 502"},
        {"redirect not followed", exchange(base_ + "/redirect", "good-code"), "invalid_response", "HTTP 302"},
        {"answer nested 100,000 deep", exchange(base_ + "/deep", "good-code"), "invalid_response", "JSON nested too deeply"},
        {"nobody listening", exchange("http://127.0.0.1:" + std::to_string(closed) + "/token", "good-code"),
         "Could not reach the token endpoint", "127.0.0.1"},
        {"plain http off this machine", exchange("http://192.0.2.1/token", "good-code"), "invalid_request", "https"},
        {"no endpoint", exchange("", "good-code"), "invalid_request", "token_endpoint"},
    };
    for (const Case& c : kCases) {
        EngineRun run = this->run(c.request);
        EXPECT_EQ(run.exit_code, 0) << c.name;
        EXPECT_EQ(run.reply.value("error", std::string()), c.error) << c.name << ": " << run.out;
        EXPECT_NE(run.reply.value("error_description", std::string()).find(c.description_part), std::string::npos) << c.name << ": " << run.out;
        EXPECT_FALSE(run.reply.contains("access_token")) << c.name;
    }
}

// Calls the library directly rather than through the engine. The tenant goes into the request
// path, and a tenant of "../x" must be refused.
TEST_F(TokenRequests, ClientCredentialsTokenForAnEnterpriseApp) {
    auto token = vanta::net::client_credentials_token(base_, "tenant-1", "app-id", "app-secret", "https://outlook.office365.com/.default");
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, "app-token");
    const Json form = requests_seen().back()["form"];
    EXPECT_EQ(requests_seen().back()["path"], "/tenant-1/oauth2/v2.0/token");
    EXPECT_EQ(form["grant_type"], "client_credentials");
    EXPECT_EQ(form["scope"], "https://outlook.office365.com/.default");

    // The server answers the secret "wrong" with a refusal whose text the error must carry.
    auto refused = vanta::net::client_credentials_token(base_, "tenant-1", "app-id", "wrong", "s");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("Invalid client secret"), std::string::npos);
    EXPECT_FALSE(vanta::net::client_credentials_token(base_, "../x", "app-id", "app-secret", "s").ok());
}

// The space in the client id must be encoded as "+". The state in the URL must equal the State
// field of the reply, and the client secret must not appear in the URL.
TEST(AuthUrl, BuiltFromTheRequestWithoutTheSecret) {
    Json request{{"command", "oauth2"},
                 {"authorization_endpoint", "https://accounts.example.com/o/oauth2/auth"},
                 {"client_id", "client 1"},
                 {"client_secret", "very-secret-1"},
                 {"redirect_uri", "https://example.com/cb"},
                 {"scope", "openid email"},
                 {"service", "gmail"},
                 {"token_endpoint", "https://accounts.example.com/token"}};
    EngineRun run = run_engine(request);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::string url = run.reply["AuthUrl"];
    EXPECT_EQ(url.rfind("https://accounts.example.com/o/oauth2/auth?client_id=client+1&response_type=code&redirect_uri=", 0), 0u) << url;
    EXPECT_NE(url.find("scope=openid+email"), std::string::npos) << url;
    EXPECT_NE(url.find("state=" + run.reply["State"].get<std::string>()), std::string::npos) << url;
    EXPECT_EQ(url.find("very-secret-1"), std::string::npos) << url;

    // An http authorization endpoint must fail without returning any AuthUrl.
    request["authorization_endpoint"] = "http://accounts.example.com/o/oauth2/auth";
    EngineRun plain = run_engine(request);
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_FALSE(plain.reply.contains("AuthUrl"));
}
