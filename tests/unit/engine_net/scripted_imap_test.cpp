// A scripted IMAP peer: XOAUTH2 sign-in with an access token, and a server that goes away right
// after storing a message.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_runner.hpp"

using namespace net_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "ya29.token-for-tests";

Json oauth_request(const std::string& command, int port, const std::string& token) {
    return Json{{"command", command},
                {"email_service", "imap"},
                {"server", "127.0.0.1"},
                {"port", std::to_string(port)},
                {"use_ssl", false},
                {"use_oauth", true},
                {"username", "alice@example.com"},
                {"password", ""},
                {"oauth_token", token},
                {"refresh_token", "refresh-secret"},
                {"client_id", ""},
                {"client_secret", ""},
                {"tenant_id", ""},
                {"destination_folder", "INBOX"}};
}

void write_messages(const fs::path& file, int count, int refused = -1) {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        out << "From a@example.com Tue Mar 12 09:00:00 2024\nFrom: a@example.com\nSubject: scripted " << i
            << "\nDate: Tue, 12 Mar 2024 10:00:00 +0100\nMessage-ID: <scripted-" << i << "@example.com>\n"
            << (i == refused ? "X-Refuse: yes\n" : "") << "\nbody\n\n";
    }
}

}  // namespace

TEST(ScriptedImap, Xoauth2SignInWithTheTokenAndTheServersReasonOtherwise) {
    TempDir dir;
    ScriptServer server("imap_script.py", {(dir.path() / "state.json").string(), "alice@example.com", kToken});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    RunOptions options;
    options.env["APPDATA"] = (dir.path() / "data").string();

    EngineRun good = run_engine(oauth_request("validate-credentials", server.port(), kToken), options);
    EXPECT_EQ(good.exit_code, 0) << good.out;
    EXPECT_EQ(good.reply["Success"], true);

    EngineRun bad = run_engine(oauth_request("validate-credentials", server.port(), "expired-token"), options);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.reply.value("Error", std::string()).find("refused the access token (status 401)"), std::string::npos) << bad.out;

    for (const EngineRun* run : {&good, &bad}) {
        EXPECT_FALSE(appears_anywhere(kToken, dir.path() / "data", *run));
        EXPECT_FALSE(appears_anywhere("refresh-secret", dir.path() / "data", *run));
    }
}

TEST(ScriptedImap, ServerGoneAfterStoringAMessageIsNotSentTwice) {
    TempDir dir;
    fs::path state = dir.path() / "state.json";
    ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken, "3"});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    fs::path mbox = dir.path() / "five.mbox";
    write_messages(mbox, 5);
    Json request = oauth_request("send", server.port(), kToken);
    request["pst_file_path"] = mbox.string();
    request["pause_file"] = (dir.path() / "pause").string();
    request["resume_offset"] = 0;

    EngineRun run = run_engine(request);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.reply["SentCount"], 5);
    Json stored = Json::parse(read_file(state));
    ASSERT_EQ(stored["mailboxes"]["INBOX"].size(), 5u) << stored.dump();
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(stored["mailboxes"]["INBOX"][i].get<std::string>().find("scripted-" + std::to_string(i) + "@"), std::string::npos);
    }
    EXPECT_EQ(stored["appends"], 5);
}

TEST(ScriptedImap, ARefusedMessageIsReportedAndTheRestStillGo) {
    TempDir dir;
    fs::path state = dir.path() / "state.json";
    ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    fs::path mbox = dir.path() / "four.mbox";
    write_messages(mbox, 4, 1);
    Json request = oauth_request("send", server.port(), kToken);
    request["pst_file_path"] = mbox.string();
    request["resume_offset"] = 0;

    EngineRun run = run_engine(request);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.reply["Success"], false);
    EXPECT_EQ(run.reply["SentCount"], 3);
    EXPECT_EQ(run.reply["TotalCount"], 4);
    ASSERT_EQ(run.reply["Errors"].size(), 1u);
    EXPECT_NE(run.reply["Errors"][0].get<std::string>().find("Message too large"), std::string::npos);
    EXPECT_EQ(last_progress(run.err_lines), 4);  // a resume starts after it, not on it again
    EXPECT_EQ(Json::parse(read_file(state))["mailboxes"]["INBOX"].size(), 3u);
}

TEST(ScriptedImap, ACalendarGoesAsOneMessagePerEvent) {
    TempDir dir;
    fs::path state = dir.path() / "state.json";
    ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    fs::path ics = dir.path() / "team.ics";
    std::ofstream(ics, std::ios::binary) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tests//EN\r\n"
                                         << "BEGIN:VEVENT\r\nUID:one@example.com\r\nDTSTAMP:20240301T080000Z\r\n"
                                         << "DTSTART:20240312T090000Z\r\nDTEND:20240312T100000Z\r\nSUMMARY:Planning\r\nEND:VEVENT\r\n"
                                         << "BEGIN:VEVENT\r\nUID:two@example.com\r\nDTSTAMP:20240301T080000Z\r\n"
                                         << "DTSTART:20240313T090000Z\r\nSUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    Json request = oauth_request("send", server.port(), kToken);
    request["pst_file_path"] = ics.string();
    request["resume_offset"] = 0;
    request["remove_duplicates"] = true;  // keyed by the Message-ID made for each event

    EngineRun run = run_engine(request);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.reply["SentCount"], 2);
    Json stored = Json::parse(read_file(state))["mailboxes"]["INBOX"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].get<std::string>().find("Planning"), std::string::npos);
    EXPECT_NE(stored[0].get<std::string>().find("text/calendar"), std::string::npos);
}
