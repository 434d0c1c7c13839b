// A scripted IMAP peer: XOAUTH2 sign-in with an access token, connections that break in the
// middle of a message or right after storing one, servers that break the rules, and a send that
// is asked to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>

#include "engine_runner.hpp"
#include "net/imap_mailbox.hpp"
#include "net/imap_session.hpp"

using namespace net_test;
namespace fs = std::filesystem;

namespace {

// The one token the scripted peer is started to accept. Runs pass it as the bearer, and the
// secrecy checks search for it in output and logs.
constexpr const char* kToken = "ya29.token-for-tests";

// Builds an OAuth IMAP request: plain text to loopback, an empty password, and a refresh token
// whose text the secrecy checks also search for.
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
    // The peer's arguments are its state file, the user it knows and the token it accepts.
    ScriptServer server("imap_script.py", {(dir.path() / "state.json").string(), "alice@example.com", kToken});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    RunOptions options;
    options.env["APPDATA"] = (dir.path() / "data").string();

    EngineRun good = run_engine(oauth_request("validate-credentials", server.port(), kToken), options);
    EXPECT_EQ(good.exit_code, 0) << good.out;
    EXPECT_EQ(good.reply["Success"], true);

    // Any other token must fail, and the server's 401 reason must reach the Error text.
    EngineRun bad = run_engine(oauth_request("validate-credentials", server.port(), "expired-token"), options);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.reply.value("Error", std::string()).find("refused the access token (status 401)"), std::string::npos) << bad.out;

    // Neither token may appear in output or in any file under the data folder, whether sign-in
    // succeeded or failed.
    for (const EngineRun* run : {&good, &bad}) {
        EXPECT_FALSE(appears_anywhere(kToken, dir.path() / "data", *run));
        EXPECT_FALSE(appears_anywhere("refresh-secret", dir.path() / "data", *run));
    }
}

TEST(ScriptedImap, ServerGoneAfterStoringAMessageIsNotSentTwice) {
    TempDir dir;
    fs::path state = dir.path() / "state.json";
    // drop_after=3 ends the connection once the third message is stored. The engine must find that
    // message on the server and go on with the fourth, not append it again.
    ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken, "drop_after=3"});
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
    // Order is checked too: the i-th stored message must hold Message-ID scripted-i.
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(stored["mailboxes"]["INBOX"][i].get<std::string>().find("scripted-" + std::to_string(i) + "@"), std::string::npos);
    }
    // This is the peer's own count of APPENDs, so five means the dropped message was never sent
    // twice.
    EXPECT_EQ(stored["appends"], 5);
}

TEST(ScriptedImap, ARefusedMessageIsReportedAndTheRestStillGo) {
    TempDir dir;
    fs::path state = dir.path() / "state.json";
    ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    fs::path mbox = dir.path() / "four.mbox";
    // The message at index 1 carries X-Refuse.
    write_messages(mbox, 4, 1);
    Json request = oauth_request("send", server.port(), kToken);
    request["pst_file_path"] = mbox.string();
    request["resume_offset"] = 0;

    EngineRun run = run_engine(request);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // One refused message makes Success false, yet the run still exits 0 and the other three are
    // stored.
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
    // Two VEVENTs in one calendar, and the second has no DTEND.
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
    // Both events go as separate text/calendar messages even with remove_duplicates on, so the
    // Message-IDs made for the two events differ.
    EXPECT_EQ(run.reply["SentCount"], 2);
    Json stored = Json::parse(read_file(state))["mailboxes"]["INBOX"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[0].get<std::string>().find("Planning"), std::string::npos);
    EXPECT_NE(stored[0].get<std::string>().find("text/calendar"), std::string::npos);
}

namespace {

// Six messages: the fourth has the second one's Message-ID with other bytes, the sixth is a copy
// of the first, byte for byte. Both are messages of their own.
void write_twins(const fs::path& file) {
    // Subject and Message-ID are separate arguments, so a message can reuse another's id under a
    // subject of its own.
    auto message = [](int subject, int id, const char* body) {
        return "From a@example.com Tue Mar 12 09:00:00 2024\nFrom: a@example.com\nSubject: twin " + std::to_string(subject) +
               "\nDate: Tue, 12 Mar 2024 10:00:00 +0100\nMessage-ID: <twin-" + std::to_string(id) + "@example.com>\n\n" + body + "\n\n";
    };
    std::ofstream out(file, std::ios::binary);
    out << message(0, 0, "first") << message(1, 1, "second") << message(2, 2, "third") << message(3, 1, "fourth, with the id of the second")
        << message(4, 4, "fifth") << message(0, 0, "first");
}

// Subject to how many messages of the folder carry it.
std::map<std::string, int> subjects_stored(const fs::path& state, const std::string& folder = "INBOX") {
    // Each stored text is cut from "Subject: " to the next CR, because the peer stores CRLF lines.
    // For example, "Subject: twin 3\r\n" counts under "twin 3".
    std::map<std::string, int> out;
    Json stored = Json::parse(read_file(state));
    for (const Json& message : stored["mailboxes"][folder]) {
        std::string text = message;
        std::size_t at = text.find("Subject: ");
        out[text.substr(at + 9, text.find('\r', at) - at - 9)]++;
    }
    return out;
}

// The scripted peer for alice with our token and `options`, keeping its mailboxes in `state`.
std::unique_ptr<ScriptServer> scripted_peer(const fs::path& state, const std::vector<std::string>& options = {}) {
    // The state file, the user and the token come first; the options follow them.
    std::vector<std::string> args{state.string(), "alice@example.com", kToken};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<ScriptServer>("imap_script.py", args);
}

Json send_request(int port, const fs::path& file, const fs::path& dir) {
    Json request = oauth_request("send", port, kToken);
    request["pst_file_path"] = file.string();
    // The pause file does not exist, so the send runs unpaused unless a test creates that file.
    request["pause_file"] = (dir / "pause").string();
    request["resume_offset"] = 0;
    return request;
}

}  // namespace

// A connection cut in the middle of a message, or right after a stored one, at a message whose
// Message-ID came before or at a copy of an earlier message: what arrived is asked of the server
// by the bytes, so each message is there once and SentCount is what the server holds.
TEST(ScriptedImap, ACutConnectionNeitherLosesNorDoublesAMessage) {
    // `every` holds all six messages, so twin 0 appears twice, once for the byte-for-byte copy.
    // `without_duplicates` drops that copy and also twin 3, which repeats the second message's
    // Message-ID.
    const std::map<std::string, int> every{{"twin 0", 2}, {"twin 1", 1}, {"twin 2", 1}, {"twin 3", 1}, {"twin 4", 1}};
    const std::map<std::string, int> without_duplicates{{"twin 0", 1}, {"twin 1", 1}, {"twin 2", 1}, {"twin 4", 1}};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool remove_duplicates;
        // A reference to one of the two maps above, which outlive kCases.
        const std::map<std::string, int>& want;
    };
    // cut_in=n breaks the connection while message n is being sent, and drop_after=n breaks it
    // after message n is stored. no_uidplus runs the same cut with that extension absent from the
    // peer.
    const Case kCases[] = {
        {"cut in the message with an earlier Message-ID", {"cut_in=4"}, false, every},
        {"the same without UIDPLUS", {"cut_in=4", "no_uidplus"}, false, every},
        {"cut in the copy of the first", {"cut_in=6"}, false, every},
        {"the same without UIDPLUS", {"cut_in=6", "no_uidplus"}, false, every},
        {"the copy stored, its answer lost", {"drop_after=6"}, false, every},
        {"the same without UIDPLUS", {"drop_after=6", "no_uidplus"}, false, every},
        {"stored, answer lost, with remove duplicates", {"drop_after=3"}, true, without_duplicates},
        {"the same without UIDPLUS", {"drop_after=3", "no_uidplus"}, true, without_duplicates},
        {"cut in a message, with remove duplicates", {"cut_in=3"}, true, without_duplicates},
    };
    for (const Case& c : kCases) {
        // A fresh folder and a fresh peer for each case, so no stored message carries over.
        TempDir dir;
        fs::path state = dir.path() / "state.json";
        auto server = scripted_peer(state, c.options);
        ASSERT_TRUE(server->ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
        fs::path mbox = dir.path() / "twins.mbox";
        write_twins(mbox);
        Json request = send_request(server->port(), mbox, dir.path());
        request["remove_duplicates"] = c.remove_duplicates;
        EngineRun run = run_engine(request);
        ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.out << run.err;
        EXPECT_EQ(run.reply["Success"], true) << c.name << ": " << run.out;
        auto stored = subjects_stored(state);
        EXPECT_EQ(stored, c.want) << c.name << ": " << read_file(state);
        // SentCount must equal what the server holds: 6 for `every` (twin 0 twice plus four
        // others) and 4 without duplicates.
        int held = 0;
        for (const auto& [subject, count] : stored) held += count;
        EXPECT_EQ(run.reply["SentCount"], held) << c.name << ": " << run.out;
    }
}

// Servers that break the rules or send without end: each send ends, with an error that names the
// server, and nothing is counted that the server does not hold.
TEST(ScriptedImap, AMisbehavingServerEndsTheSendWithAClearError) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool remove_duplicates;
        const char* error;
    };
    // The FETCH case alone sets remove_duplicates, and its peer starts with two messages in INBOX.
    const Case kCases[] = {
        {"OK to APPEND before the continuation", {"ok_before_literal"}, false, "127.0.0.1 answered OK to an APPEND before it took the message"},
        {"a folder listing without end", {"endless_list"}, false, "127.0.0.1 sent more than 100000 responses to LIST"},
        // The limit of the whole answer, not what was left of it when the last line came.
        {"a folder listing of long lines without end", {"wide_list"}, false, "127.0.0.1 sent more than 64 MiB in answer to LIST"},
        {"literals of 400 MiB", {"huge_literals", "prefill=2"}, true, "127.0.0.1 sent more than 16 MiB in answer to FETCH"},
    };
    for (const Case& c : kCases) {
        TempDir dir;
        fs::path state = dir.path() / "state.json";
        auto server = scripted_peer(state, c.options);
        ASSERT_TRUE(server->ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
        fs::path mbox = dir.path() / "two.mbox";
        write_messages(mbox, 2);
        Json request = send_request(server->port(), mbox, dir.path());
        request["remove_duplicates"] = c.remove_duplicates;
        auto started = std::chrono::steady_clock::now();
        EngineRun run = run_engine(request);
        // A limit that is not enforced shows here as a case that takes more than 30 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name;
        EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.out << run.err;
        EXPECT_EQ(run.reply["Success"], false) << c.name;
        EXPECT_NE(run.reply.value("Error", std::string()).find(c.error), std::string::npos) << c.name << ": " << run.out;
        EXPECT_EQ(run.reply["SentCount"], 0) << c.name;
        // The ternary tests only the last option, so "prefill=2" must stay last in its case. The
        // two prefilled messages are the only ones allowed in INBOX.
        EXPECT_EQ(Json::parse(read_file(state))["mailboxes"]["INBOX"].size(), c.options.back() == "prefill=2" ? 2u : 0u) << c.name;
    }
}

TEST(ScriptedImap, AServerThatRefusesPlainTextLoginsIsNotAWrongPassword) {
    TempDir dir;
    // logindisabled makes the peer refuse a plain-text LOGIN.
    ScriptServer server("imap_script.py", {(dir.path() / "state.json").string(), "alice@example.com", kToken, "logindisabled"});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    // With no token and use_oauth false, the engine has to try a password login.
    Json request = oauth_request("validate-credentials", server.port(), "");
    request["use_oauth"] = false;
    request["password"] = "a password";
    EngineRun run = run_engine(request);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    std::string error = run.reply.value("Error", std::string());
    EXPECT_NE(error.find("refuses a plain-text login; TLS is needed"), std::string::npos) << run.out;
    // The error must not mention "password" at all, so it cannot be taken for a wrong password.
    EXPECT_EQ(error.find("password"), std::string::npos) << run.out;
}

// The bounds of one command, on a session of our own: a server that answers one byte at a time,
// or only with lines of other tags, is cut off at the command's deadline, not waited for.
TEST(ScriptedImap, EachCommandHasAnOverallDeadline) {
    for (const char* behaviour : {"trickle", "other_tags"}) {
        TempDir dir;
        ScriptServer server("imap_script.py", {(dir.path() / "state.json").string(), "alice@example.com", kToken, behaviour});
        ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
        vanta::net::ImapAccount account;
        account.host = "127.0.0.1";
        account.port = server.port();
        account.tls = vanta::net::TlsMode::None;
        account.user = "alice@example.com";
        account.bearer = kToken;
        auto session = vanta::net::ImapSession::open(account);
        ASSERT_TRUE(session.ok()) << behaviour << ": " << session.error();
        (*session)->set_timeouts(std::chrono::seconds(30), std::chrono::seconds(2));
        auto started = std::chrono::steady_clock::now();
        auto listed = vanta::net::list_folders(**session);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << behaviour;
        ASSERT_FALSE(listed.ok()) << behaviour;
        EXPECT_EQ(listed.error(), "The server 127.0.0.1 did not finish its answer to LIST within 2 seconds") << behaviour;
        // Once the deadline is hit the session is marked broken, and further commands should not
        // use it.
        EXPECT_TRUE((*session)->broken()) << behaviour;
    }
}

// SIGTERM during a send: the message in flight is finished, then the send stops and answers with
// what the server holds; a paused send stops at once.
TEST(ScriptedImap, SigtermStopsTheSendAfterTheMessageInFlight) {
    // Unpaused, SIGTERM is sent when a stderr line starts with "PROGRESS:2:". Paused, it is sent
    // on the first ":Paused" line, because the pause file is made before the run.
    for (bool paused : {false, true}) {
        TempDir dir;
        fs::path state = dir.path() / "state.json";
        // slow_append slows each store, so the signal arrives while a message is still in flight.
        ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken, "slow_append=0.4"});
        ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
        fs::path mbox = dir.path() / "six.mbox";
        write_messages(mbox, 6);
        Json request = send_request(server.port(), mbox, dir.path());
        if (paused) std::ofstream(dir.path() / "pause").close();
        RunOptions options;
        std::atomic<bool> sent{false};
        // The atomic exchange lets only the first matching line send SIGTERM, however often the
        // moment repeats.
        options.on_line = [&](const std::string& line, pid_t pid) {
            bool moment = paused ? line.find(":Paused") != std::string::npos : line.rfind("PROGRESS:2:", 0) == 0;
            if (moment && !sent.exchange(true)) kill(pid, SIGTERM);
        };
        auto started = std::chrono::steady_clock::now();
        EngineRun run = run_engine(request, options);
        ASSERT_TRUE(sent) << run.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << paused;
        ASSERT_EQ(run.exit_code, 0) << paused << ": " << run.out << run.err;
        EXPECT_EQ(run.reply["Success"], false) << run.out;
        EXPECT_EQ(run.reply["Cancelled"], true) << run.out;
        EXPECT_EQ(run.reply["Message"], "Send operation cancelled") << run.out;
        EXPECT_EQ(run.reply["TotalCount"], 6) << run.out;
        std::size_t held = Json::parse(read_file(state))["mailboxes"]["INBOX"].size();
        EXPECT_EQ(run.reply["SentCount"], held) << run.out;
        if (paused) EXPECT_EQ(held, 0u);
        else EXPECT_TRUE(held == 2 || held == 3) << held;
        // The last progress must equal what the server holds, so a resume starts just after the
        // stored messages.
        EXPECT_EQ(last_progress(run.err_lines), static_cast<long long>(held)) << paused;
    }
}

// A date range that leaves nothing to send is a result: no connection, no folder on the server.
TEST(ScriptedImap, NothingInTheDatesIsASuccessThatTouchesNoServer) {
    TempDir dir;
    fs::path state = dir.path() / "state.json";
    ScriptServer server("imap_script.py", {state.string(), "alice@example.com", kToken});
    ASSERT_TRUE(server.ok()) << python() << " could not start the scripted IMAP peer (imap_script.py)";
    fs::path mbox = dir.path() / "three.mbox";
    // All three messages are dated 2024, outside the 2001 range.
    write_messages(mbox, 3);
    Json request = send_request(server.port(), mbox, dir.path());
    request["destination_folder"] = "Archive/2001";
    request["start_date"] = "2001-01-01";
    request["end_date"] = "2001-12-31";
    EngineRun run = run_engine(request);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.reply["Success"], true);
    EXPECT_EQ(run.reply["NothingInRange"], true);
    EXPECT_EQ(run.reply["Message"], "No messages in the chosen dates");
    EXPECT_EQ(run.reply["SentCount"], 0);
    // The peer's state shows only an empty INBOX: no Archive/2001 folder was created and nothing
    // was stored.
    EXPECT_EQ(Json::parse(read_file(state))["mailboxes"], Json::parse(R"({"INBOX":[]})"));
}
