// Credential checks and sends against a real Dovecot that the suite starts on loopback with a
// private configuration; what arrived is read back with Python's own IMAP client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "child_run.hpp"
#include "engine_runner.hpp"

// Handed to posix_spawn so that Dovecot starts with the test's own environment.
extern char** environ;

using namespace net_test;
namespace fs = std::filesystem;

namespace {

// Holds a double quote, a space and a backslash, which IMAP quoting must escape. The same text is
// the password of every user in the passwd file, and it is searched for afterwards wherever the
// engine may have written.
constexpr const char* kPassword = "p\"w one\\1";

// Returns the first of the two fixed paths that is executable, or an empty string when neither is.
// The constructor turns the empty string into a why_not reason.
std::string find_dovecot() {
    for (const char* path : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// Makes one connect attempt to loopback and reports whether anything accepted it. The constructor
// calls it repeatedly to wait for Dovecot's listener.
bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// One Dovecot for the whole suite; each test signs in as its own user, so mailboxes never mix.
struct Dovecot {
    // Root for Dovecot's runtime and state directory, the maildirs, the users file, the
    // configuration and the log.
    TempDir dir;
    // -1 means there is no child to stop. It is reset to -1 when the spawn fails or Dovecot exits
    // during startup, so the destructor neither signals nor waits on a reaped pid.
    pid_t pid = -1;
    // Picked by free_port before the configuration is written. It is used both as the listener
    // port and in instance_name, so each instance has its own name.
    int port = 0;
    // Empty only when Dovecot is listening. SetUp asserts on it, so each test fails with this
    // reason instead of talking to a dead port.
    std::string why_not;

    // Order matters: find the binary, make the directories, pick users, write the users file and
    // the configuration, spawn, then poll the port. Each early return leaves a reason in why_not.
    Dovecot() {
        std::string binary = find_dovecot();
        if (binary.empty()) {
            why_not = "dovecot is not installed (dovecot-imapd)";
            return;
        }
        const fs::path root = dir.path();
        fs::create_directories(root / "base");
        fs::create_directories(root / "mail");
        // As root the mail processes run as the package's own user; otherwise as ourselves.
        std::string mail_user;
        // Under root the maildir is handed to the dovecot account, and the temporary root is
        // opened to 0755 so that account can reach it.
        if (geteuid() == 0) {
            passwd* dovecot = getpwnam("dovecot");
            if (dovecot == nullptr) {
                why_not = "no dovecot user";
                return;
            }
            mail_user = "dovecot";
            chown((root / "mail").c_str(), dovecot->pw_uid, dovecot->pw_gid);
            chmod(root.c_str(), 0755);
        } else {
            // Without root, no process can switch users, so every Dovecot role runs as the current
            // user.
            mail_user = getpwuid(geteuid())->pw_name;
        }
        // Under root, login processes run as dovenull and internal ones as dovecot; otherwise both
        // are the current user.
        std::string login_user = geteuid() == 0 ? "dovenull" : mail_user;
        std::string internal_user = geteuid() == 0 ? "dovecot" : mail_user;
        port = free_port();
        {
            std::ofstream users(root / "passwd");
            // Twenty users, user1 to user20, all with kPassword in the PLAIN scheme. The tests use
            // users 1 to 7, 8 to 10 for the bare-CR test and 13 to 18 for the cut cases, so no two
            // tests share a mailbox.
            for (int i = 1; i <= 20; ++i) users << "user" << i << ":{PLAIN}" << kPassword << "\n";
        }
        std::ofstream conf(root / "dovecot.conf");
        // Plaintext login is allowed without TLS, and auth_failure_delay is 0 so wrong-password
        // tests don't wait. The imaps listener is turned off with port 0. The inbox namespace
        // auto-creates "Sent Items" with the \Sent flag. The maildir layout shows sub-folders with
        // '.' as the separator, which is why the tests look for "Archive.2024".
        conf << "base_dir = " << (root / "base").string() << "\n"
             << "state_dir = " << (root / "base").string() << "\n"
             << "instance_name = vanta-net-test-" << port << "\n"
             << "protocols = imap\n"
             << "listen = 127.0.0.1\n"
             << "ssl = no\n"
             << "disable_plaintext_auth = no\n"
             << "auth_mechanisms = plain login\n"
             << "auth_failure_delay = 0\n"
             << "log_path = " << (root / "dovecot.log").string() << "\n"
             << "default_internal_user = " << internal_user << "\n"
             << "default_login_user = " << login_user << "\n"
             << "first_valid_uid = 0\n"
             << "mail_location = maildir:" << (root / "mail").string() << "/%u\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (root / "passwd").string() << "\n}\n"
             << "userdb {\n  driver = static\n  args = uid=" << mail_user << " gid=" << (geteuid() == 0 ? "dovecot" : mail_user)
             << " home=" << (root / "mail").string() << "/%u\n}\n"
             << "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " << port
             << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n  chroot =\n}\n"
             << "namespace inbox {\n  inbox = yes\n  mailbox \"Sent Items\" {\n    special_use = \\Sent\n    auto = create\n  }\n}\n"
             << "service anvil {\n  chroot =\n}\n"
             << "service stats {\n  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
        // Closed before the spawn so the whole configuration is on disk when Dovecot reads it.
        conf.close();
        // -F keeps Dovecot in the foreground, so the spawned pid is the master that SIGTERM and
        // waitpid address. -c points it at the private configuration.
        std::vector<std::string> args = {binary, "-F", "-c", (root / "dovecot.conf").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            why_not = "dovecot could not be started";
            pid = -1;
            return;
        }
        // A loaded machine may take a while; a Dovecot that exits early is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 50 ms for up to 60 seconds.
        while (!port_open(port) && std::chrono::steady_clock::now() < deadline) {
            // WNOHANG reaps a Dovecot that has already exited, ending the wait at once instead of
            // running out the deadline.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A final check after the loop covers both the deadline and an early exit; the log is
        // attached to explain either.
        if (!port_open(port)) why_not = "dovecot did not start listening: " + read_file(root / "dovecot.log");
    }

    // Runs once, when the suite tears down. SIGTERM stops the master, and the blocking waitpid
    // keeps the suite from going on while it still runs.
    ~Dovecot() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// Created in SetUpTestSuite and deleted in TearDownTestSuite; mailbox_of and the fixture read its
// port.
Dovecot* dovecot = nullptr;

// A generated mailbox: `count` messages, every fifth without a Message-ID, one with a body line
// that starts with "From ", one with an attachment; with `bare_cr` each body line holds a lone CR.
void write_mbox(const fs::path& file, int count, const std::string& tag, bool bare_cr = false) {
    // Opened in binary mode so each "\n" is written as a single LF byte.
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        // The From line carries hour-1 and the Date header carries hour at +0100, so both name the
        // same instant. For example, i = 65 gives minute 5 and hour 9: the From line says 08:05
        // and the header says 09:05 +0100.
        int minute = i % 60;
        int hour = 8 + i / 60;
        char from_date[64], header_date[64];
        std::snprintf(from_date, sizeof from_date, "Tue Mar 12 %02d:%02d:00 2024", hour - 1, minute);
        std::snprintf(header_date, sizeof header_date, "Tue, 12 Mar 2024 %02d:%02d:00 +0100", hour, minute);
        out << "From sender@example.com " << from_date << "\n"
            << "From: Sender <sender@example.com>\n"
            << "To: user@example.com\n"
            << "Subject: " << tag << " message " << i << "\n"
            << "Date: " << header_date << "\n";
        // Messages 4, 9, 14 and so on have no Message-ID; 50 messages have 10 such. Duplicates
        // among these can only be found by content.
        if (i % 5 != 4) out << "Message-ID: <" << tag << "-" << i << "@example.com>\n";
        // Message 3 is multipart, with a base64 attachment whose text other tests search for. The
        // continue skips the plain body, so message 3 never gets a bare CR or the "From " line.
        if (i == 3) {
            out << "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
                << "--b\nContent-Type: text/plain\n\nSee the file.\n"
                << "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"data.bin\"\n"
                << "Content-Transfer-Encoding: base64\n\nQVRUQUNITUVOVC1CWVRFUw==\n--b--\n\n";
            continue;
        }
        // With bare_cr, a lone CR sits in the middle of the body line, not at its end.
        out << "\nBody of message " << i << "." << (bare_cr ? "\rAfter a bare CR.\n" : "\n");
        // An unquoted body line starting with "From "; the send test expects it to arrive inside
        // message 7.
        if (i == 7) out << "From the desk of nobody, a line that must not split the message.\n";
        // Blank line closing the message before the next From line.
        out << "\n";
    }
}

struct Message {
    std::string message_id;
    std::string internaldate;
    std::string subject;
    std::string body;
};

// Runs imap_dump.py against the shared Dovecot as the given user. Its stdout must be a JSON object
// mapping folder to a list of messages. On a failed run or unparsable output it records a failure
// and returns an empty map, so the callers' checks fail instead of crashing.
std::map<std::string, std::vector<Message>> mailbox_of(const std::string& user) {
    tessaline::testing::ChildOptions options;
    options.limit = std::chrono::seconds(120);  // the test's own limit is the tighter one
    auto dump = tessaline::testing::run_child(
        {python(), std::string(NET_TEST_SCRIPTS) + "/imap_dump.py", "127.0.0.1", std::to_string(dovecot->port), user, kPassword}, options);
    std::map<std::string, std::vector<Message>> out;
    // Parsing with exceptions off yields a discarded value on bad input, which is_object rejects.
    Json parsed = Json::parse(dump.out, nullptr, false);
    if (dump.exit_code != 0 || !parsed.is_object()) {
        ADD_FAILURE() << "imap_dump failed: " << dump.out << dump.err;
        return out;
    }
    for (const auto& [folder, messages] : parsed.items()) {
        for (const Json& m : messages) out[folder].push_back({m["message_id"], m["internaldate"], m["subject"], m["body"]});
    }
    return out;
}

// Each message of the generated file exactly once, with its own date as the internal date.
void expect_each_once(const std::vector<Message>& messages, int count, const std::string& tag) {
    std::map<std::string, int> seen;
    for (const Message& m : messages) ++seen[m.subject];
    for (int i = 0; i < count; ++i) {
        std::string subject = tag + " message " + std::to_string(i);
        EXPECT_EQ(seen[subject], 1) << subject;
    }
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(count));
    for (const Message& m : messages) {
        // The message number is taken from the last word of the subject.
        int i = std::atoi(m.subject.substr(m.subject.rfind(' ') + 1).c_str());
        char want[64];
        // Expected internal date from the From line time: i = 3 gives "12-Mar-2024 07:03:00" and i
        // = 65 gives "12-Mar-2024 08:05:00". Only the first 20 characters are compared, leaving
        // out the zone.
        std::snprintf(want, sizeof want, "12-Mar-2024 %02d:%02d:00", 7 + i / 60, i % 60);
        EXPECT_EQ(m.internaldate.substr(0, 20), want) << m.subject;
    }
}

// One Dovecot serves the whole suite, while each test gets its own dir_ for mbox files, the pause
// marker and the engine's data.
class DovecotSend : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dovecot = new Dovecot; }
    static void TearDownTestSuite() {
        delete dovecot;
        dovecot = nullptr;
    }
    // Asserting here fails every test with the startup reason rather than letting them reach a
    // server that is not there.
    void SetUp() override { ASSERT_TRUE(dovecot->why_not.empty()) << dovecot->why_not; }

    // The engine's request JSON: the port is sent as a string and TLS and OAuth are off, and
    // callers change single fields of it.
    Json request(const std::string& command, const std::string& user) const {
        return Json{{"command", command}, {"email_service", "imap"},      {"server", "127.0.0.1"}, {"port", std::to_string(dovecot->port)},
                    {"use_ssl", false},   {"use_oauth", false},           {"username", user},      {"password", kPassword},
                    {"oauth_token", ""},  {"refresh_token", ""},          {"client_id", ""},       {"client_secret", ""},
                    {"tenant_id", ""},    {"destination_folder", "INBOX"}};
    }

    // The pause marker path lies in dir_ but is only created by the pause test. An offset of 0
    // starts at the first message.
    Json send_request(const std::string& user, const fs::path& mbox, const std::string& folder) const {
        Json r = request("send", user);
        r["pst_file_path"] = mbox.string();
        r["destination_folder"] = folder;
        r["pause_file"] = (dir_.path() / "pause").string();
        r["resume_offset"] = 0;
        r["remove_duplicates"] = false;
        r["preserve_structure"] = false;
        r["send_without_attachments"] = false;
        return r;
    }

    // Points APPDATA at a per-test directory; the password checks search this directory.
    RunOptions options() const {
        RunOptions o;
        o.env["APPDATA"] = (dir_.path() / "data").string();
        return o;
    }

    TempDir dir_;
};

}  // namespace

TEST_F(DovecotSend, CredentialCheckAcceptsTheRightPasswordOnly) {
    // Only the good run passes; the other three must fail in different ways.
    EngineRun good = run_engine(request("validate-credentials", "user1"), options());
    EXPECT_EQ(good.exit_code, 0) << good.out;
    EXPECT_EQ(good.reply["Success"], true);
    EXPECT_FALSE(good.reply.value("Message", std::string()).empty());

    Json wrong = request("validate-credentials", "user1");
    wrong["password"] = "not it";
    EngineRun bad = run_engine(wrong, options());
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_EQ(bad.reply["Success"], false);
    // The server's own reason reaches the user.
    EXPECT_NE(bad.reply.value("Error", std::string()).find("AUTHENTICATIONFAILED"), std::string::npos) << bad.out;

    Json closed = request("validate-credentials", "user1");
    // A port from free_port has nothing listening, so this case tests a failed connection, not a
    // refused login.
    closed["port"] = std::to_string(free_port());
    EngineRun nobody = run_engine(closed, options());
    EXPECT_NE(nobody.exit_code, 0);
    EXPECT_NE(nobody.reply.value("Error", std::string()).find("Could not connect"), std::string::npos) << nobody.out;

    // TLS asked for on a port that speaks plain IMAP: the TLS handshake fails, STARTTLS is tried
    // and, since this server offers none, the password is never sent in the clear.
    Json tls = request("validate-credentials", "user1");
    // TLS is requested against the plain listener.
    tls["use_ssl"] = true;
    EngineRun plain_only = run_engine(tls, options());
    EXPECT_NE(plain_only.exit_code, 0);
    EXPECT_NE(plain_only.reply.value("Error", std::string()).find("does not offer STARTTLS"), std::string::npos) << plain_only.out;

    // The closed-port run is left out of the password check.
    for (const EngineRun* run : {&good, &bad, &plain_only}) EXPECT_FALSE(appears_anywhere(kPassword, dir_.path() / "data", *run));
}

TEST_F(DovecotSend, SendsEveryMessageOnceWithItsDateThenSkipsDuplicates) {
    fs::path mbox = dir_.path() / "fifty.mbox";
    write_mbox(mbox, 50, "fifty");
    // 50 messages sent to INBOX; the last progress line on stderr must reach 50.
    EngineRun first = run_engine(send_request("user2", mbox, "INBOX"), options());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.reply["Success"], true);
    EXPECT_EQ(first.reply["SentCount"], 50);
    EXPECT_EQ(first.reply["TotalCount"], 50);
    EXPECT_EQ(first.reply["Errors"], Json::array());
    EXPECT_EQ(last_progress(first.err_lines), 50);
    auto boxes = mailbox_of("user2");
    expect_each_once(boxes["INBOX"], 50, "fifty");
    for (const Message& m : boxes["INBOX"]) {
        if (m.subject == "fifty message 7") {
            // The "From " line of message 7 must follow a CRLF inside the body, showing it was not
            // split into a message of its own.
            EXPECT_NE(m.body.find("\r\nFrom the desk of nobody"), std::string::npos);
        }
    }

    // The same file again with remove_duplicates: nothing new, by Message-ID and (for the
    // messages without one) by content.
    Json again = send_request("user2", mbox, "INBOX");
    // Of the 50 duplicates, 40 are matched by Message-ID and 10 by content.
    again["remove_duplicates"] = true;
    EngineRun second = run_engine(again, options());
    ASSERT_EQ(second.exit_code, 0) << second.out;
    EXPECT_EQ(second.reply["SentCount"], 0);
    EXPECT_EQ(second.reply["DuplicateCount"], 50);
    EXPECT_EQ(mailbox_of("user2")["INBOX"].size(), 50u);
    EXPECT_FALSE(appears_anywhere(kPassword, dir_.path() / "data", first));
}

TEST_F(DovecotSend, PauseHoldsTheSendUntilTheMarkerGoes) {
    fs::path mbox = dir_.path() / "pause.mbox";
    write_mbox(mbox, 12, "pause");
    fs::path marker = dir_.path() / "pause";
    // The marker exists before the run, so the engine must pause before any message goes out.
    std::ofstream(marker).close();
    RunOptions o = options();
    // 99 makes the check fail if the releaser never ran.
    std::size_t held_count = 99;
    std::thread releaser;
    o.on_line = [&](const std::string& line, pid_t) {
        // joinable stays true once the thread exists, so a second ":Paused" line starts no second
        // releaser.
        if (line.find(":Paused") != std::string::npos && !releaser.joinable()) {
            releaser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                // Counted while the marker still exists, after a 700 ms wait, so any message sent
                // during the pause would show up here.
                held_count = mailbox_of("user3")["INBOX"].size();
                fs::remove(marker);
            });
        }
    };
    EngineRun run = run_engine(send_request("user3", mbox, "INBOX"), o);
    // Joined before the asserts, since the thread writes held_count and captures locals by
    // reference.
    if (releaser.joinable()) releaser.join();
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(held_count, 0u) << "messages went out while paused";
    EXPECT_EQ(run.reply["SentCount"], 12);
    expect_each_once(mailbox_of("user3")["INBOX"], 12, "pause");
}

TEST_F(DovecotSend, KilledMidwayThenResumedNeverSendsTwice) {
    fs::path mbox = dir_.path() / "cut.mbox";
    write_mbox(mbox, 50, "cut");
    RunOptions o = options();
    o.on_line = [](const std::string& line, pid_t pid) {
        // Kills the engine at the first line starting "PROGRESS:20:"; the exit code then is 128 +
        // SIGKILL.
        if (line.rfind("PROGRESS:20:", 0) == 0) kill(pid, SIGKILL);
    };
    EngineRun killed = run_engine(send_request("user4", mbox, "Archive/2024"), o);
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL);
    long long seen = last_progress(killed.err_lines);
    ASSERT_GE(seen, 20);
    ASSERT_LT(seen, 50);

    // Resume one behind what the log says, as if the last progress line had been lost with the
    // kill: the message already on the server must not go out again.
    Json resume = send_request("user4", mbox, "Archive/2024");
    // Example: with seen = 23 the offset is 22, and the remaining 28 messages must each be either
    // sent or skipped.
    resume["resume_offset"] = seen - 1;
    EngineRun resumed = run_engine(resume, options());
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    // The kill may also land after messages were stored and before their progress lines were
    // written (several go out ahead of their answers); the check finds those too.
    int skipped = resumed.reply["SkippedCount"];
    // At least the message at the offset is already on the server, so the resumed run must skip
    // it.
    EXPECT_GE(skipped, 1) << resumed.out;
    EXPECT_EQ(resumed.reply["SentCount"].get<int>() + skipped, 50 - (seen - 1));
    auto boxes = mailbox_of("user4");
    // The folder was requested as "Archive/2024" but is listed with the server's '.' separator.
    ASSERT_TRUE(boxes.count("Archive.2024")) << "folders: " << boxes.size();
    expect_each_once(boxes["Archive.2024"], 50, "cut");
}

TEST_F(DovecotSend, NonAsciiFoldersStructureAndAttachmentsLeftOut) {
    fs::path mbox = dir_.path() / "Projekte.mbox";
    write_mbox(mbox, 5, "root");
    // The .sbd directory beside Projekte.mbox holds the child mailbox, which preserve_structure
    // places under the destination folder.
    fs::create_directories(dir_.path() / "Projekte.mbox.sbd");
    write_mbox(dir_.path() / "Projekte.mbox.sbd" / "Größe 日本", 4, "child");
    Json r = send_request("user5", mbox, "Entwürfe");
    r["preserve_structure"] = true;
    r["send_without_attachments"] = true;
    EngineRun run = run_engine(r, options());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // 5 root messages plus 4 child messages.
    EXPECT_EQ(run.reply["SentCount"], 9);
    auto boxes = mailbox_of("user5");
    ASSERT_TRUE(boxes.count("Entwürfe")) << run.out;
    ASSERT_TRUE(boxes.count("Entwürfe.Größe 日本")) << run.out;
    expect_each_once(boxes["Entwürfe"], 5, "root");
    expect_each_once(boxes["Entwürfe.Größe 日本"], 4, "child");
    // Message 3 of the root file carries the attachment, which must be absent with
    // send_without_attachments.
    for (const Message& m : boxes["Entwürfe"]) {
        EXPECT_EQ(m.body.find("QVRUQUNITUVOVC1CWVRFUw=="), std::string::npos) << "attachment kept in " << m.subject;
    }
}

TEST_F(DovecotSend, FailuresBeforeTheFirstMessageSayWhy) {
    fs::path mbox = dir_.path() / "few.mbox";
    write_mbox(mbox, 3, "few");
    Json wrong = send_request("user6", mbox, "INBOX");
    wrong["password"] = "nope";
    EngineRun refused = run_engine(wrong, options());
    // Failures of sends report a lowercase "error" field, unlike the "Error" of credential checks.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.reply.value("error", std::string()).find("Login failed"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.reply["SentCount"], 0);
    // The refusal of the sign-in is a field of its own: the page never reads it from a text.
    EXPECT_EQ(refused.reply.value("SignInRefused", false), true) << refused.out;

    EngineRun missing = run_engine(send_request("user6", dir_.path() / "absent.mbox", "INBOX"), options());
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_FALSE(missing.reply.value("error", std::string()).empty());
    // A missing file and an unreachable port must not be reported as a refused sign-in.
    EXPECT_FALSE(missing.reply.contains("SignInRefused")) << missing.out;

    Json closed = send_request("user6", mbox, "INBOX");
    closed["port"] = "1";  // nothing listens there: not reached is not refused
    EngineRun unreached = run_engine(closed, options());
    EXPECT_EQ(unreached.exit_code, 1);
    EXPECT_FALSE(unreached.reply.contains("SignInRefused")) << unreached.out;

    Json reversed = send_request("user6", mbox, "INBOX");
    reversed["start_date"] = "2024-03-02";
    reversed["end_date"] = "2024-03-01";
    EngineRun backwards = run_engine(reversed, options());
    EXPECT_EQ(backwards.exit_code, 1);
    // The date order is checked and rejected before anything reaches the server.
    EXPECT_EQ(backwards.reply.value("error", std::string()), "Start date must be before end date.") << backwards.out;
    EXPECT_TRUE(mailbox_of("user6")["INBOX"].empty());
}

TEST_F(DovecotSend, SentGoesToTheFolderMarkedForSentMail) {
    fs::path mbox = dir_.path() / "sent.mbox";
    write_mbox(mbox, 3, "sent");
    EngineRun run = run_engine(send_request("user7", mbox, "Sent"), options());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    auto boxes = mailbox_of("user7");
    // Asking for "Sent" must land in "Sent Items", the folder the configuration marks \Sent, and
    // must not create a folder named "Sent".
    EXPECT_FALSE(boxes.count("Sent")) << "a second sent folder was made";
    expect_each_once(boxes["Sent Items"], 3, "sent");
}

namespace {

// Twelve messages; the last has the Message-ID of the third with other bytes, so it is a message
// of its own (and a duplicate when duplicates are removed).
void write_mbox_with_a_repeated_id(const fs::path& file, const std::string& tag) {
    // Messages 0 to 10 come from write_mbox. Message 11 gets a 07:11 From line, so
    // expect_each_once finds the date it expects.
    write_mbox(file, 11, tag);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << "From sender@example.com Tue Mar 12 07:11:00 2024\nFrom: Sender <sender@example.com>\nTo: user@example.com\n"
        << "Subject: " << tag << " message 11\nDate: Tue, 12 Mar 2024 08:11:00 +0100\nMessage-ID: <" << tag << "-2@example.com>\n"
        << "\nAnother message under the id of message 2.\n\n";
}

}  // namespace

// Behind a proxy that cuts the connection in the middle of a message or right after one was
// stored (before its answer), with and without the server's UIDPLUS and LITERAL+: every message
// is on the server once, and SentCount is what the server holds.
TEST_F(DovecotSend, ACutConnectionLosesNothingAndSendsNothingTwice) {
    struct Case {
        const char* name;
        const char* mode;
        // Handed to cut_proxy.py together with the mode.
        int nth;
        // Adds "plain" to the proxy's arguments, the cases without UIDPLUS and LITERAL+.
        bool plain;
        bool remove_duplicates;
    };
    const Case kCases[] = {
        {"cut in the message with a repeated Message-ID", "mid", 12, false, false},
        {"the same without UIDPLUS and LITERAL+", "mid", 12, true, false},
        {"cut after a stored message", "after", 6, false, false},
        {"the same without UIDPLUS and LITERAL+", "after", 6, true, false},
        {"cut after a stored message, duplicates removed", "after", 6, false, true},
        {"cut in a message, duplicates removed", "mid", 8, false, true},
    };
    // Users 13 to 18, one per case, so each case starts with an empty INBOX.
    int user_number = 13;
    for (const Case& c : kCases) {
        std::string user = "user" + std::to_string(user_number++);
        std::vector<std::string> args{std::to_string(dovecot->port), c.mode, std::to_string(c.nth)};
        if (c.plain) args.push_back("plain");
        ScriptServer proxy("cut_proxy.py", args);
        ASSERT_TRUE(proxy.ok()) << python() << " could not start the proxy (cut_proxy.py)";
        fs::path mbox = dir_.path() / (user + ".mbox");
        write_mbox_with_a_repeated_id(mbox, user);
        Json request = send_request(user, mbox, "INBOX");
        request["port"] = std::to_string(proxy.port());
        request["remove_duplicates"] = c.remove_duplicates;
        EngineRun run = run_engine(request, options());
        ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.out << run.err;
        EXPECT_EQ(run.reply["Success"], true) << c.name << ": " << run.out;
        // With duplicates removed, message 11 is dropped because it has message 2's Message-ID.
        int want = c.remove_duplicates ? 11 : 12;
        auto inbox = mailbox_of(user)["INBOX"];
        expect_each_once(inbox, want, user);
        EXPECT_EQ(run.reply["SentCount"], inbox.size()) << c.name << ": " << run.out;
        EXPECT_EQ(run.reply["DuplicateCount"], c.remove_duplicates ? 1 : 0) << c.name;
        // Printed for reading only; whether the engine reconnected, found by "reconnecting" in
        // stderr, is not asserted.
        std::printf("[ figures  ] %s: server holds %zu, SentCount %d, reconnected %s\n", c.name, inbox.size(),
                    run.reply["SentCount"].get<int>(), run.err.find("reconnecting") != std::string::npos ? "yes" : "no");
    }
}

// A lone CR goes out as CRLF: the check for a copy on the server after a cut in the pipeline, and
// the one of a resume, must know the server's copy as the message, or it goes out twice.
TEST_F(DovecotSend, MessagesWithBareCarriageReturnsGoOutOnceAfterACutAndOnAResume) {
    // Users 8 and 9 for the two cut modes, and user 10 for the resume below.
    int user_number = 8;
    for (const char* mode : {"after", "mid"}) {
        std::string user = "user" + std::to_string(user_number++);
        ScriptServer proxy("cut_proxy.py", {std::to_string(dovecot->port), mode, "6"});
        ASSERT_TRUE(proxy.ok()) << python() << " could not start the proxy (cut_proxy.py)";
        fs::path mbox = dir_.path() / (user + ".mbox");
        // Twenty messages with a lone CR in each plain body.
        write_mbox(mbox, 20, user, true);
        Json request = send_request(user, mbox, "INBOX");
        request["port"] = std::to_string(proxy.port());
        EngineRun run = run_engine(request, options());
        ASSERT_EQ(run.exit_code, 0) << mode << ": " << run.out << run.err;
        EXPECT_EQ(run.reply["Success"], true) << mode << ": " << run.out;
        auto inbox = mailbox_of(user)["INBOX"];
        expect_each_once(inbox, 20, user);
        EXPECT_EQ(run.reply["SentCount"], inbox.size()) << mode << ": " << run.out;
    }

    // A resume from a log at 10 after all 20 were stored: the ten after it are found, none resent.
    std::string user = "user" + std::to_string(user_number);
    fs::path mbox = dir_.path() / "resumed.mbox";
    write_mbox(mbox, 20, "resumed", true);
    EngineRun first = run_engine(send_request(user, mbox, "INBOX"), options());
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    Json resume = send_request(user, mbox, "INBOX");
    // The first run stored all 20, so the 10 messages from offset 10 must all be found and none
    // sent.
    resume["resume_offset"] = 10;
    EngineRun resumed = run_engine(resume, options());
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(resumed.reply["SkippedCount"], 10) << resumed.out;
    EXPECT_EQ(resumed.reply["SentCount"], 0) << resumed.out;
    auto inbox = mailbox_of(user)["INBOX"];
    expect_each_once(inbox, 20, "resumed");
    for (const Message& m : inbox) {
        // Message 3 is skipped because it has no plain body with the bare CR. Every other message
        // must hold it as CRLF, the form the server stored.
        if (m.subject != "resumed message 3") EXPECT_NE(m.body.find(".\r\nAfter a bare CR."), std::string::npos) << m.subject;
    }
}
