// An Office 365 "Enterprise App": the page checks and sends with the app's tenant, client id and
// secret and neither password nor token (the send after an accepted check also carries the
// marker token). The real engine fetches an app token from a token endpoint on loopback and
// signs in to a scripted IMAP server that takes only that token.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_runner.hpp"

using namespace net_test;
namespace fs = std::filesystem;

namespace {

class Office365App : public ::testing::Test {
protected:
    void SetUp() override {
        token_log_ = dir_.path() / "tokens.jsonl";
        tokens_ = std::make_unique<ScriptServer>("token_server.py", std::vector<std::string>{token_log_.string()});
        ASSERT_TRUE(tokens_->ok()) << python() << " could not start the token endpoint (token_server.py)";
        state_ = dir_.path() / "state.json";
        imap_ = std::make_unique<ScriptServer>("imap_script.py",
                                               std::vector<std::string>{state_.string(), "alice@contoso.example", "unused", "bearer=app-token"});
        ASSERT_TRUE(imap_->ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    }

    // As the page sends it: no password, no token, useOauth false. The server is this machine's,
    // so the request's use_ssl false holds (the page's default server would take TLS only).
    Json request(const std::string& command, const std::string& secret) const {
        return Json{{"command", command},        {"email_service", "office365"},
                    {"server", "127.0.0.1"},     {"port", std::to_string(imap_->port())},
                    {"use_ssl", false},          {"use_oauth", false},
                    {"username", "alice@contoso.example"}, {"password", ""},
                    {"oauth_token", ""},         {"refresh_token", ""},
                    {"tenant_id", "tenant-1"},   {"client_id", "app-id"},
                    {"client_secret", secret},   {"destination_folder", ""}};
    }

    RunOptions options() const {
        RunOptions o;
        o.env["APPDATA"] = (dir_.path() / "data").string();
        o.env["VANTA_OFFICE365_AUTHORITY"] = "http://127.0.0.1:" + std::to_string(tokens_->port());
        return o;
    }

    std::vector<Json> token_requests() const { return read_json_lines(token_log_); }

    TempDir dir_;
    fs::path token_log_, state_;
    std::unique_ptr<ScriptServer> tokens_, imap_;
};

}  // namespace

TEST_F(Office365App, TheCheckSignsInWithTheAppTokenAndARefusedSecretSaysWhy) {
    EngineRun good = run_engine(request("validate-credentials", "app-secret"), options());
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
    EXPECT_EQ(good.reply["Success"], true) << good.out;
    auto seen = token_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/tenant-1/oauth2/v2.0/token");
    EXPECT_EQ(seen[0]["form"]["grant_type"], "client_credentials");
    EXPECT_EQ(seen[0]["form"]["client_id"], "app-id");
    EXPECT_EQ(seen[0]["form"]["scope"], "https://outlook.office365.com/.default");

    EngineRun bad = run_engine(request("validate-credentials", "wrong-secret"), options());
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.reply["Success"], false);
    EXPECT_NE(bad.reply.value("Error", std::string()).find("AADSTS7000215: Invalid client secret"), std::string::npos) << bad.out;

    // After a restored sign-in the page passes the marker without the app's values.
    Json restored = request("validate-credentials", "");
    restored["use_oauth"] = true;
    restored["oauth_token"] = "client_credentials_mode";
    restored["tenant_id"] = "";
    EngineRun lacking = run_engine(restored, options());
    EXPECT_EQ(lacking.exit_code, 1);
    EXPECT_NE(lacking.reply.value("Error", std::string()).find("needs the Tenant ID, Client ID and Client Secret"), std::string::npos)
        << lacking.out;

    for (const EngineRun* run : {&good, &bad}) {
        EXPECT_FALSE(appears_anywhere("app-secret", dir_.path() / "data", *run));
        EXPECT_FALSE(appears_anywhere("app-token", dir_.path() / "data", *run));
    }
}

TEST_F(Office365App, SendsWithTheAppTokenAsTheCheckAndTheMarkerSendIt) {
    fs::path mbox = dir_.path() / "three.mbox";
    {
        std::ofstream out(mbox, std::ios::binary);
        for (int i = 0; i < 3; ++i) {
            out << "From a@example.com Tue Mar 12 09:00:00 2024\nFrom: a@example.com\nSubject: app " << i
                << "\nMessage-ID: <app-" << i << "@example.com>\n\nbody\n\n";
        }
    }
    for (bool marker : {false, true}) {
        Json send = request("send", "app-secret");
        if (marker) {
            send["use_oauth"] = true;
            send["oauth_token"] = "client_credentials_mode";
        }
        send["pst_file_path"] = mbox.string();
        send["pause_file"] = (dir_.path() / "pause").string();
        send["resume_offset"] = 0;
        EngineRun run = run_engine(send, options());
        ASSERT_EQ(run.exit_code, 0) << marker << ": " << run.out << run.err;
        EXPECT_EQ(run.reply["Success"], true) << run.out;
        EXPECT_EQ(run.reply["SentCount"], 3) << run.out;
        EXPECT_FALSE(appears_anywhere("app-secret", dir_.path() / "data", run));
    }
    EXPECT_EQ(Json::parse(read_file(state_))["mailboxes"]["INBOX"].size(), 6u);
}
