/*
 * Tests the send run: reading a resume point from an earlier send's log, the request sent to the
 * engine, the reply built from its exit code and output, and how a cancel stops it. A global test
 * environment points XDG_RUNTIME_DIR and APPDATA at one temporary folder, so the private temp
 * folder and the send log folder both resolve inside it. ScriptedEngine plays the engine from a
 * step script and records each launch's argv and stdin. FakeApp collects the events a run emits.
 * Several tests chain runs, so a later send reads the log path that an earlier run's send-started
 * event named.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>

#include "engine_runs/operation_registry.hpp"
#include "engine_runs/send_run.hpp"
#include "fake_app.hpp"
#include "platform/paths.hpp"
#include "run_task.hpp"
#include "scoped_env.hpp"
#include "scripted_engine.hpp"
#include "temp_folder.hpp"

namespace tessaline::engine_runs {
namespace {

using testing::FakeApp;
using testing::run_task;
using testing::ScriptedEngine;

// Send logs and pause files are kept in the private temporary folder on purpose (a later run
// resumes from them): the tests give theirs a folder of its own, removed when they end.
class OwnPrivateTemp : public ::testing::Environment {
public:
    // The folder is made first because both variables are built from its path; the runtime dir is
    // the folder itself and the data dir is its "data" subfolder.
    void SetUp() override {
        folder_.emplace();
        runtime_dir_.emplace("XDG_RUNTIME_DIR", (folder_->path()).string());
        data_dir_.emplace("APPDATA", (folder_->path() / "data").string());
    }
    // Resets in the reverse of SetUp's order, so the variables are restored before the folder they
    // point into is removed.
    void TearDown() override {
        data_dir_.reset();
        runtime_dir_.reset();
        folder_.reset();
    }

private:
    // Held in optionals so the folder and variables come into being at SetUp, not when this object
    // is built during static initialisation.
    std::optional<testing::TempFolder> folder_;
    std::optional<testing::ScopedEnv> runtime_dir_, data_dir_;
};
// Registering through a namespace-scope constant runs before any test; gtest takes ownership of
// the environment and calls SetUp before the tests and TearDown after them.
[[maybe_unused]] ::testing::Environment* const kOwnPrivateTemp = ::testing::AddGlobalTestEnvironment(new OwnPrivateTemp);

// Writes a resume log and gives the options that name it.
struct ResumeCase {
    const char* name;
    const char* log;               // null: no file
    const char* options_template;  // "%s" stands for the log path
    // The offset the case expects; 0 for each refused case and each case whose options ask for no
    // resume.
    std::int32_t want;
    const char* refused;  // "": resumed at `want`
};

// The current send's identity. A log field that differs from one of these is refused as
// other_file, other_destination or other_dates, while a log lacking these fields, as in the first
// case, is accepted.
const Json kContext = Json{{"destinationFolder", "Walk Close"}, {"emailService", "imap"}, {"filePath", "/mail/a.mbox"},
                           {"server", "imap.example.org"}, {"username", "ada@example.org"}};

// Reads each case's log through resume_point and checks whether it was refused and at what offset.
TEST(ResumePoint, Table) {
    // The usual resume options; the log path replaces %s.
    const char* resume = R"({"resumeFromLog":true,"resumeLogPath":"%s"})";
    // resumeFromLog counts only as the JSON boolean true; the text "true" or 1 means no resume,
    // offset 0 and no refusal. current must be an integer: 7.5, 7e0 and "7" are refused;
    // 4294967301, which is 2^32 + 5, yields 5, so only the low 32 bits are kept; a value above the
    // signed 64-bit range is refused.
    const ResumeCase cases[] = {
        {"a record of an earlier host", R"({"current":120,"message":"m","sendId":"send_1","timestamp":1,"total":200})", resume, 120, ""},
        {"a record of this send",
         R"({"current":120,"destinationFolder":"Walk Close","emailService":"imap","filePath":"/mail/a.mbox","server":"imap.example.org","total":200,"username":"ada@example.org"})",
         resume, 120, ""},
        {"resumeFromLog the text true", R"({"current":120})", R"({"resumeFromLog":"true","resumeLogPath":"%s"})", 0, ""},
        {"resumeFromLog 1", R"({"current":120})", R"({"resumeFromLog":1,"resumeLogPath":"%s"})", 0, ""},
        {"resumeFromLog false", R"({"current":120})", R"({"resumeFromLog":false,"resumeLogPath":"%s"})", 0, ""},
        {"path not a text", R"({"current":120})", R"({"resumeFromLog":true,"resumeLogPath":7})", 0, "no_log"},
        {"missing file", nullptr, resume, 0, "no_log"},
        {"not UTF-8", "{\"current\":5,\"message\":\"\xFF\"}", resume, 0, "no_log"},
        {"not JSON", "current=5", resume, 0, "no_log"},
        {"white space around", " \n{\"current\":9}\n ", resume, 9, ""},
        {"without current", R"({"total":5})", resume, 0, "no_log"},
        {"current 7.5", R"({"current":7.5})", resume, 0, "no_log"},
        {"current 7e0", R"({"current":7e0})", resume, 0, "no_log"},
        {"current a text", R"({"current":"7"})", resume, 0, "no_log"},
        {"current minus 3", R"({"current":-3})", resume, -3, ""},
        {"current 2^32 + 5", R"({"current":4294967301})", resume, 5, ""},
        {"current beyond 64 bits", R"({"current":18446744073709551615})", resume, 0, "no_log"},
        {"another file", R"({"current":40,"filePath":"/mail/b.mbox"})", resume, 0, "other_file"},
        {"another folder", R"({"current":40,"filePath":"/mail/a.mbox","destinationFolder":"INBOX"})", resume, 0, "other_destination"},
        {"another user", R"({"current":40,"username":"bob@example.org"})", resume, 0, "other_destination"},
        {"another service", R"({"current":40,"emailService":"gmail"})", resume, 0, "other_destination"},
        {"other dates", R"({"current":40,"startDate":"2024-01-01"})", resume, 0, "other_dates"},
        {"dates now, none then",
         R"({"current":40,"destinationFolder":"Walk Close","emailService":"imap","filePath":"/mail/a.mbox","server":"imap.example.org","username":"ada@example.org"})",
         R"({"resumeFromLog":true,"resumeLogPath":"%s","startDate":"2024-01-01"})", 0, "other_dates"},
    };
    // One folder with one log path, rewritten for each case.
    testing::TempFolder folder;
    for (const ResumeCase& c : cases) {
        std::string path = (folder.path() / "log.json").string();
        // Removed first so that "missing file" does not see the previous case's log.
        std::filesystem::remove(path);
        // Binary mode writes the bytes as given, including the invalid \xFF and the surrounding
        // newlines.
        if (c.log != nullptr) std::ofstream(path, std::ios::binary) << c.log;
        std::string options = c.options_template;
        // Only the first %s is replaced; "path not a text" has none, so its options keep the
        // number 7 as the path.
        if (auto at = options.find("%s"); at != std::string::npos) options.replace(at, 2, path);
        // the send's own dates are part of what it is, as send_log_context makes it
        Json context = kContext;
        // Matches the run's own context. With a startDate in the options but none in the log,
        // "dates now, none then" differs and is refused as other_dates, as is a log with a
        // startDate the options lack.
        if (auto start = option_date(Json::parse(options), "startDate")) context["startDate"] = *start;
        // A refusal is a successful Result with refused set; an error Result is kept for paths
        // that cannot be read as a log at all.
        auto point = resume_point(Json::parse(options), context);
        ASSERT_TRUE(point) << c.name << ": " << point.error();
        EXPECT_EQ(point->refused, c.refused) << c.name;
        EXPECT_EQ(point->offset, c.want) << c.name;
        // Every refusal's explanation states that nothing was sent.
        if (*c.refused != '\0') {
            EXPECT_NE(point->why.find("Nothing was sent."), std::string::npos) << c.name << ": " << point->why;
        }
    }
    // No options at all means a fresh send from offset 0.
    EXPECT_EQ(resume_point(std::nullopt, kContext)->offset, 0);
    // Options that are not an object are not taken as a resume request, so nothing is refused.
    EXPECT_EQ(resume_point(Json::array(), kContext)->refused, "");
    EXPECT_EQ(resume_point(Json("resume"), kContext)->refused, "");
}

// The options of a send that resumes from the log at path.
Json resume_from(const std::string& path) { return Json{{"resumeFromLog", true}, {"resumeLogPath", path}}; }

// The outcome of resume_offset, or nothing when it was still blocked after two seconds (the FIFO
// is then opened for writing, which lets the blocked reader go).
std::optional<Result<ResumePoint>> offset_within_two_seconds(const std::string& path) {
    // Runs on its own thread so that an open that blocks on a FIFO cannot hang the test itself.
    auto pending = std::async(std::launch::async, [path] { return resume_point(resume_from(path), kContext); });
    // Ready within two seconds means resume_point never blocked on the path.
    if (pending.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return pending.get();
    // Opening the FIFO for writing releases a reader blocked in open; with no reader the
    // nonblocking open fails, hence the check.
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    (void)pending.get();
    return std::nullopt;
}

// A log path the page names is opened without blocking and without following a link, and only a
// regular file of a send log's size is read; the rest is refused with a text that says why.
TEST(ResumeOffset, ANamedPathThatIsNoRegularFileIsRefusedAtOnce) {
    // A valid log, then a FIFO, a link to that valid log, and an oversized file beside it.
    testing::TempFolder folder;
    const std::string log = (folder.path() / "log.json").string();
    std::ofstream(log) << R"({"current":7})";
    const std::string fifo = (folder.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (folder.path() / "link.json").string();
    std::filesystem::create_symlink(log, link);
    const std::string large = (folder.path() / "large.json").string();
    // 2 << 20 is 2,097,152 bytes of padding inside otherwise valid JSON, so only the size can be
    // the reason for refusal.
    std::ofstream(large) << R"({"current":7,"pad":")" << std::string(2 << 20, 'x') << "\"}";
    // A FIFO, a folder and a character device are each "not a regular file"; the link is refused
    // even though its target is a good log.
    const std::pair<std::string, const char*> refused[] = {
        {fifo, "it is not a regular file"},
        {folder.path().string(), "it is not a regular file"},
        {"/dev/null", "it is not a regular file"},
        {link, "it is a symbolic link, not a send log"},
        {large, "it is too large to be a send log"},
    };
    for (const auto& [path, why] : refused) {
        auto offset = offset_within_two_seconds(path);
        // First: the call finished within the two seconds; then: it returned an error, not a
        // refusal.
        ASSERT_TRUE(offset) << path << " blocked the thread";
        ASSERT_FALSE(*offset) << path;
        EXPECT_EQ(offset->error(), "Cannot resume the send from " + path + ": " + why);
    }
    // The same content named directly gives 7, so each refusal above comes from the kind of path,
    // not its content.
    EXPECT_EQ(resume_point(resume_from(log), kContext)->offset, 7);
}

// Each secret contains "SECRET", so a search for that text finds any leak; the password's space,
// quote and backslash test escaping in the JSON request.
SendArguments secret_send() {
    SendArguments args;
    args.pst_file_path = "/mail/Box.mbox";
    args.account.email_service = "imap";
    args.account.username = "ada@example.org";
    args.account.password = "pa ss\"wo\\rd-SECRET1";
    args.account.server = "imap.example.org";
    args.account.destination_folder = "INBOX";
    args.account.tenant_id = "";
    args.account.client_id = "cid";
    args.account.client_secret = "client-SECRET2";
    args.account.port = "993";
    args.account.use_ssl = true;
    args.account.use_oauth = true;
    args.account.oauth_token = "token-SECRET3";
    args.account.refresh_token = "refresh-SECRET4";
    return args;
}

// The account, secrets included, travels only in the JSON on stdin; argv and the diagnostics on
// stderr carry none of it.
TEST(SendRun, RequestGoesOverStdinAndNoSecretReachesStderrOrArgv) {
    ScriptedEngine engine;
    // The engine reads stdin, records the call, reports 3 of 10 on stderr and answers on stdout.
    engine.script("read_stdin\nrecord\nerr PROGRESS:3:10:Sending\\n\nout {\"SentCount\":3}\n");
    FakeApp app;
    ::testing::internal::CaptureStderr();
    auto reply = run_task(run_send(secret_send(), &app));
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, R"({"SentCount":3})");

    // Argv is only "--json -", so no secret is on a command line other processes can see.
    auto call = engine.calls().at(0);
    EXPECT_EQ(call["argv"], Json::array({"--json", "-"}));
    Json request = Json::parse(call["stdin"].get<std::string>());
    // The first event is send-started, and it carries the generated id.
    const std::string id = app.events().at(0).payload["sendId"];
    const std::string temp = platform::private_temp_dir()->string();
    const std::string logs = platform::send_log_dir()->string();
    // Every key of the request; with no resume options resume_offset is 0, and the pause file lies
    // in the private temp folder under the send's id.
    EXPECT_EQ(request, (Json{{"client_id", "cid"},
                             {"client_secret", "client-SECRET2"},
                             {"command", "send"},
                             {"destination_folder", "INBOX"},
                             {"email_service", "imap"},
                             {"oauth_token", "token-SECRET3"},
                             {"password", "pa ss\"wo\\rd-SECRET1"},
                             {"pause_file", temp + "/pst_pause_" + id},
                             {"port", "993"},
                             {"preserve_structure", false},
                             {"pst_file_path", "/mail/Box.mbox"},
                             {"refresh_token", "refresh-SECRET4"},
                             {"remove_duplicates", false},
                             {"resume_offset", 0},
                             {"send_without_attachments", false},
                             {"server", "imap.example.org"},
                             {"tenant_id", ""},
                             {"use_oauth", true},
                             {"use_ssl", true},
                             {"username", "ada@example.org"}}));
    // Compact, keys in byte order.
    EXPECT_EQ(call["stdin"].get<std::string>(), request.dump());

    // The diagnostics mention no secret, only whether the tokens are present and how long they
    // are.
    EXPECT_EQ(diagnostics.find("SECRET"), std::string::npos) << diagnostics;
    // The token length 13 is the length of "token-SECRET3": six characters for "token-" and seven
    // for "SECRET3".
    for (const char* line :
         {"  Send ID: ", "  Email Service: imap\n", "  Use OAuth: true\n", "  OAuth Token Present: true\n", "  OAuth Token Length: 13\n",
          "  Refresh Token Present: true\n", "  PST File: /mail/Box.mbox\n", "  Username: ada@example.org\n", "  Backend Path: "}) {
        EXPECT_NE(diagnostics.find(line), std::string::npos) << line;
    }

    // Waiting for the progress event guarantees that send-started was already recorded.
    ASSERT_TRUE(app.wait_for_count("send-progress", 1));
    EXPECT_EQ(app.events()[0].name, "send-started");
    // The log goes to the send log folder, the pause marker to the private temp folder.
    EXPECT_EQ(app.events()[0].payload, (Json{{"emailService", "imap"},
                                             {"filePath", "/mail/Box.mbox"},
                                             {"logFilePath", logs + "/pst_send_log_" + id + ".json"},
                                             {"pauseFile", temp + "/pst_pause_" + id},
                                             {"sendId", id}}));
    // Every send id starts with "send_".
    EXPECT_EQ(id.rfind("send_", 0), 0u);
    // Once the reply is in, the run is gone from the registry.
    EXPECT_FALSE(RunningOperations::contains(id));
}

// The second send resumes at the 120 that the first run's progress line stored in its log.
TEST(SendRun, ResumesFromTheLogOfAnEarlierRun) {
    ScriptedEngine engine;
    // The engine reports 120 of 200 and ends with an empty reply.
    engine.script("read_stdin\nrecord\nerr PROGRESS:120:200:Sending\\n\nout {}\n");
    FakeApp app;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_task(run_send(secret_send(), &app)));
    ASSERT_TRUE(app.wait_for_count("send-progress", 1));
    // The first run's log path, taken from its send-started event.
    std::string log = app.events()[0].payload["logFilePath"];

    SendArguments again = secret_send();
    again.options = Json{{"resumeFromLog", true}, {"resumeLogPath", log}};
    again.preserve_structure = true;
    ASSERT_TRUE(run_task(run_send(again, &app)));
    ::testing::internal::GetCapturedStderr();
    Json request = Json::parse(engine.calls().at(1)["stdin"].get<std::string>());
    // The offset comes from the log's current value; preserve_structure is still passed through on
    // a resumed send.
    EXPECT_EQ(request["resume_offset"], 120);
    EXPECT_EQ(request["preserve_structure"], true);
}

// Reads a whole file, in binary, as JSON.
Json read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The log is kept in the data folder, not the private folder that a logout empties, and says
// what it is of; the resume point is there before the engine's first line, so a send that fails
// at once still leaves the point of the send it resumed.
TEST(SendRun, TheLogOutlivesTheRuntimeFolderAndHoldsThePointFromTheStart) {
    // The first run reports 120 of 200 to a destination that matches kContext.
    ScriptedEngine engine;
    engine.script("read_stdin\nrecord\nerr PROGRESS:120:200:Sending\\n\nout {}\n");
    FakeApp app;
    ::testing::internal::CaptureStderr();
    SendArguments args = secret_send();
    args.account.destination_folder = "Walk Close";
    ASSERT_TRUE(run_task(run_send(args, &app)));
    ASSERT_TRUE(app.wait_for_count("send-progress", 1));
    const std::string log = app.events()[0].payload["logFilePath"];
    // The log lies in the send logs folder under the data folder, not in the runtime folder.
    EXPECT_EQ(std::filesystem::path(log).parent_path(), platform::send_logs_dir());
    Json record = read_json_file(log);
    EXPECT_EQ(record["current"], 120);
    EXPECT_EQ(record["filePath"], "/mail/Box.mbox");
    EXPECT_EQ(record["destinationFolder"], "Walk Close");
    EXPECT_EQ(record["username"], "ada@example.org");
    // The log record identifies the send without carrying any secret.
    EXPECT_EQ(record.dump().find("SECRET"), std::string::npos) << record.dump();

    // A logout empties the private folder.
    for (const auto& entry : std::filesystem::directory_iterator(*platform::private_temp_dir())) std::filesystem::remove_all(entry);

    // The resumed send fails before its first line: its own log still holds 120.
    engine.script("read_stdin\nrecord\nout {\"Error\":\"Could not connect\"}\nexit 1\n");
    SendArguments again = args;
    again.options = resume_from(log);
    FakeApp second;
    auto reply = run_task(run_send(again, &second));
    ASSERT_TRUE(reply) << reply.error();
    // The resume point came from the first log, which survived the logout.
    EXPECT_EQ(Json::parse(engine.calls().at(1)["stdin"].get<std::string>())["resume_offset"], 120);
    const std::string next = second.events().at(0).payload["logFilePath"];
    // Each send writes a log of its own.
    EXPECT_NE(next, log);
    // The new log already holds 120 although its engine never reported any progress.
    EXPECT_EQ(read_json_file(next)["current"], 120);

    // And a third send resumes from that one.
    engine.script("read_stdin\nrecord\nout {}\n");
    // The third send resumes from the second log, which the failed send left behind.
    again.options = resume_from(next);
    ASSERT_TRUE(run_task(run_send(again, &second)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Json::parse(engine.calls().at(2)["stdin"].get<std::string>())["resume_offset"], 120);
}

// A resume that finds no log, or the log of another file or folder, sends nothing and says why
// in a field the page reads; no engine starts.
TEST(SendRun, AResumeWithoutItsLogOrWithAnotherSendsLogStartsNoEngine) {
    // The first run leaves a log at 40 of 90 for the cases to resume from.
    ScriptedEngine engine;
    engine.script("read_stdin\nrecord\nerr PROGRESS:40:90:Sending\\n\nout {}\n");
    FakeApp app;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run_task(run_send(secret_send(), &app)));
    ASSERT_TRUE(app.wait_for_count("send-progress", 1));
    const std::string log = app.events()[0].payload["logFilePath"];

    struct Case {
        const char* name;
        std::function<void(SendArguments&)> change;
        std::string path;
        const char* refused;
    };
    // The missing log gives no_log; changing the file or the destination folder no longer matches
    // the log.
    const Case cases[] = {
        {"the log is gone", [](SendArguments&) {}, log + ".gone", "no_log"},
        {"another file", [](SendArguments& a) { a.pst_file_path = "/mail/Other.mbox"; }, log, "other_file"},
        {"another folder", [](SendArguments& a) { a.account.destination_folder = "Archive"; }, log, "other_destination"},
    };
    for (const Case& c : cases) {
        SendArguments again = secret_send();
        c.change(again);
        again.options = resume_from(c.path);
        FakeApp second;
        auto reply = run_task(run_send(again, &second));
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        Json got = Json::parse(reply->text);
        // The refusal is an ordinary reply, with the reason in ResumeRefused, Success false and
        // SentCount 0.
        EXPECT_EQ(got["ResumeRefused"], c.refused) << c.name;
        EXPECT_EQ(got["Success"], false) << c.name;
        EXPECT_EQ(got["SentCount"], 0) << c.name;
        EXPECT_TRUE(got["error"].is_string()) << c.name;
        // No send-started event, as no run began.
        EXPECT_TRUE(second.events().empty()) << c.name;
    }
    ::testing::internal::GetCapturedStderr();
    // Only the first send launched an engine.
    EXPECT_EQ(engine.calls().size(), 1u);
}

// One options text and the dates the request must then carry.
struct DatesCase {
    const char* name;
    const char* options;  // JSON text; null: no options at all
    const char* start;    // what the request must carry; null: no key
    const char* end;
};

// Only YYYY-MM-DD texts under the camelCase keys pass, with month 01 to 12, day 01 to 31 and a
// year other than 0000; each key is judged alone, so one bad date does not drop the good one.
TEST(SendRequest, CarriesOnlyWellFormedDates) {
    const DatesCase cases[] = {
        {"both", R"({"startDate":"2024-02-01","endDate":"2024-02-29"})", "2024-02-01", "2024-02-29"},
        {"beside a resume", R"({"resumeFromLog":false,"resumeLogPath":null,"startDate":"2024-02-01"})", "2024-02-01", nullptr},
        {"end only, start null", R"({"startDate":null,"endDate":"1999-12-31"})", nullptr, "1999-12-31"},
        {"no options", nullptr, nullptr, nullptr},
        {"options not an object", R"(["2024-02-01"])", nullptr, nullptr},
        {"neither key", R"({"resumeFromLog":false})", nullptr, nullptr},
        {"empty texts", R"({"startDate":"","endDate":""})", nullptr, nullptr},
        {"a number", R"({"startDate":20240201})", nullptr, nullptr},
        {"an object", R"({"startDate":{"year":2024}})", nullptr, nullptr},
        {"one digit month and day", R"({"startDate":"2024-2-1"})", nullptr, nullptr},
        {"slashes", R"({"startDate":"2024/02/01"})", nullptr, nullptr},
        {"day first", R"({"startDate":"01-02-2024"})", nullptr, nullptr},
        {"with a time", R"({"startDate":"2024-02-01T00:00:00"})", nullptr, nullptr},
        {"leading blank", R"({"startDate":" 2024-02-01"})", nullptr, nullptr},
        {"signed parts", R"({"startDate":"2024-+2-01"})", nullptr, nullptr},
        {"month 13", R"({"startDate":"2024-13-01"})", nullptr, nullptr},
        {"month 00", R"({"startDate":"2024-00-10"})", nullptr, nullptr},
        {"day 32", R"({"endDate":"2024-01-32"})", nullptr, nullptr},
        {"day 00", R"({"endDate":"2024-01-00"})", nullptr, nullptr},
        {"year 0000", R"({"endDate":"0000-01-01"})", nullptr, nullptr},
        {"keys in snake case", R"({"start_date":"2024-02-01","end_date":"2024-02-29"})", nullptr, nullptr},
        {"one good, one bad", R"({"startDate":"2024-02-01","endDate":"29.02.2024"})", "2024-02-01", nullptr},
    };
    // The request without options: the baseline each case is compared with once its dates are
    // removed.
    const Json plain = send_request(secret_send(), "pause-marker", 0);
    for (const DatesCase& c : cases) {
        SendArguments args = secret_send();
        if (c.options != nullptr) args.options = Json::parse(c.options);
        Json request = send_request(args, "pause-marker", 0);
        EXPECT_EQ(request.contains("start_date"), c.start != nullptr) << c.name;
        EXPECT_EQ(request.contains("end_date"), c.end != nullptr) << c.name;
        // A missing key reads as "", so this checks the value only where the key should exist.
        EXPECT_EQ(request.value("start_date", ""), c.start != nullptr ? c.start : "") << c.name;
        EXPECT_EQ(request.value("end_date", ""), c.end != nullptr ? c.end : "") << c.name;
        request.erase("start_date");
        request.erase("end_date");
        // After the two date keys are erased, any other difference would show here.
        EXPECT_EQ(request, plain) << c.name;  // nothing else changes
    }
}

// A resume with the same dates is accepted, one without them is refused, and the dates show in the
// diagnostics.
TEST(SendRun, DatesReachTheEngineWithAResumeAndAreLoggedWithoutSecrets) {
    ScriptedEngine engine;
    engine.script("read_stdin\nrecord\nerr PROGRESS:7:9:Sending\\n\nout {}\n");
    FakeApp app;
    ::testing::internal::CaptureStderr();
    SendArguments dated = secret_send();
    dated.options = Json{{"startDate", "2024-02-01"}, {"endDate", "2024-02-29"}};
    ASSERT_TRUE(run_task(run_send(dated, &app)));
    ASSERT_TRUE(app.wait_for_count("send-progress", 1));
    std::string log = app.events()[0].payload["logFilePath"];

    SendArguments again = secret_send();
    // The same dates as the logged run, so the resume is accepted.
    again.options = Json{{"resumeFromLog", true}, {"resumeLogPath", log}, {"startDate", "2024-02-01"}, {"endDate", "2024-02-29"}};
    ASSERT_TRUE(run_task(run_send(again, &app)));
    // The same log with other days counts other messages: refused, no engine.
    SendArguments other = again;
    // No dates now while the log holds some, so the log counted other messages.
    other.options = Json{{"resumeFromLog", true}, {"resumeLogPath", log}};
    auto refused = run_task(run_send(other, &app));
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refused);
    EXPECT_EQ(Json::parse(refused->text)["ResumeRefused"], "other_dates");
    // Two launches: the first run and the accepted resume; the refusal launched none.
    EXPECT_EQ(engine.calls().size(), 2u);
    Json request = Json::parse(engine.calls().at(1)["stdin"].get<std::string>());
    // 7 is the current from the first run's "PROGRESS:7:9" line.
    EXPECT_EQ(request["resume_offset"], 7);
    EXPECT_EQ(request["start_date"], "2024-02-01");
    EXPECT_EQ(request["end_date"], "2024-02-29");
    EXPECT_NE(diagnostics.find("  Start Date: 2024-02-01\n  End Date: 2024-02-29\n"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find("SECRET"), std::string::npos) << diagnostics;
}

// An engine exit code and stdout, and the reply send_reply should build from them.
struct SendReplyCase {
    const char* name;
    int code;
    std::string out;
    Json want;
};

// Exit 0 returns the JSON on the output's last line as is. A nonzero exit adds Error, error,
// exit_code, stderr and the whole stdout; a string "error" wins over "Error" for both fields, a
// non-string one is passed over for Error. With neither, the text is "Backend command failed: "
// plus stdout, and output that is not JSON gives "Backend failed: " plus stdout.
TEST(SendReply, Table) {
    const SendReplyCase cases[] = {
        {"exit 0 with JSON", 0, "log\n{\"Errors\":[\"x\"]}\n", Json{{"Errors", {"x"}}}},
        {"exit 0 without JSON", 0, "", Json::object()},  // checked below
        {"exit 2 with a string error", 2, "log\n{\"error\":\"auth failed\",\"Error\":\"other\"}\n",
         Json{{"Error", "auth failed"},
              {"error", "auth failed"},
              {"exit_code", 2},
              {"stderr", ""},
              {"stdout", "log\n{\"error\":\"auth failed\",\"Error\":\"other\"}\n"}}},
        {"exit 1 with Error only", 1, "{\"error\":{\"x\":1},\"Error\":\"quota\"}",
         Json{{"Error", "quota"}, {"error", "quota"}, {"exit_code", 1}, {"stderr", ""}, {"stdout", "{\"error\":{\"x\":1},\"Error\":\"quota\"}"}}},
        {"exit 1 with neither", 1, "{\"Sent\":0}",
         Json{{"Sent", 0},
              {"Error", "Backend command failed: {\"Sent\":0}"},
              {"error", "Backend command failed: {\"Sent\":0}"},
              {"exit_code", 1},
              {"stderr", ""},
              {"stdout", "{\"Sent\":0}"}}},
        {"exit 1 with the counts reached and a refused sign-in", 1,
         "{\"Error\":\"stopped\",\"SentCount\":4,\"TotalCount\":9,\"ProcessedCount\":5,\"SignInRefused\":true}",
         Json{{"Error", "stopped"},
              {"error", "stopped"},
              {"SentCount", 4},
              {"TotalCount", 9},
              {"ProcessedCount", 5},
              {"SignInRefused", true},
              {"exit_code", 1},
              {"stderr", ""},
              {"stdout", "{\"Error\":\"stopped\",\"SentCount\":4,\"TotalCount\":9,\"ProcessedCount\":5,\"SignInRefused\":true}"}}},
        {"exit 1 with text", 1, "no json\n",
         Json{{"Error", "Backend failed: no json\n"}, {"error", "Backend failed: no json\n"}, {"exit_code", 1}, {"stderr", ""}, {"stdout", "no json\n"}}},
        {"exit 137 with nothing", 137, "",
         Json{{"Error", "Backend command failed: "}, {"error", "Backend command failed: "}, {"exit_code", 137}, {"stderr", ""}, {"stdout", ""}}},
    };
    ::testing::internal::CaptureStderr();
    for (const SendReplyCase& c : cases) {
        Json got = send_reply("send_1", c.code, c.out);
        // With exit 0 and no JSON the reply has only error and raw_output, and the error text
        // begins with a fixed prefix.
        if (std::string(c.name) == "exit 0 without JSON") {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got["error"].get<std::string>().rfind("Failed to parse backend response: Failed to parse backend output as JSON: ", 0), 0u);
            EXPECT_EQ(got["raw_output"], "");
            continue;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    // A failed exit is logged with the send id, the exit code, stderr and stdout.
    EXPECT_NE(diagnostics.find("❌ Backend command failed for send_id: send_1\nExit code: Some(2)\nStderr: \nStdout: log\n"), std::string::npos)
        << diagnostics;
    // The parse failure of the exit 0 case is logged as a warning.
    EXPECT_NE(diagnostics.find("⚠ Failed to parse backend response: "), std::string::npos);
}

// A cancel asks a send to stop (SIGTERM) and the pending call answers with what the engine then
// says; an engine that does not stop within the grace is killed.
TEST(SendRun, ACancelledSendStopsAfterTheMessageInFlightAndAnswersWithTheEnginesReply) {
    struct Case {
        const char* name;
        const char* steps;  // after the first progress line
        int exit_code;      // the reply's, when the engine wrote none
        const char* reply;  // the engine's reply, when it wrote one
        bool killed;        // only after the grace
    };
    // What a stopping engine writes: 3 sent of 10, marked cancelled.
    const char* stopped = R"({"Cancelled":true,"Message":"Send operation cancelled","SentCount":3,"Success":false,"TotalCount":10})";
    // trap_term catches SIGTERM, waits for it, then answers after 300 ms. Without a trap SIGTERM
    // ends the engine at once, giving 128 + 15 = 143. ignore_term outlasts the grace and is
    // killed, giving 128 + 9 = 137.
    const Case cases[] = {
        {"stops after the message in flight", "trap_term\nerr PROGRESS:3:10:Sending\\n\nwait_term 20000\nsleep 300\nout ", 0, stopped, false},
        {"ends at once without a reply", "err PROGRESS:3:10:Sending\\n\nsleep 20000\n", 128 + SIGTERM, nullptr, false},
        {"ignores the request", "ignore_term\nerr PROGRESS:3:10:Sending\\n\nsleep 20000\n", 128 + SIGKILL, nullptr, true},
    };
    // A short grace keeps the kill case quick; it is a process-wide setting.
    const auto grace = std::chrono::milliseconds(1500);
    set_send_stop_grace(grace);
    for (const Case& c : cases) {
        ScriptedEngine engine;
        std::string steps = std::string("read_stdin\n") + c.steps;
        if (c.reply != nullptr) steps += std::string(c.reply) + "\n";
        engine.script(steps);
        FakeApp app;
        ::testing::internal::CaptureStderr();
        // Started as a future so the test can cancel while the send is still pending.
        auto reply = boost::asio::co_spawn(runtime::executor(), run_send(secret_send(), &app), boost::asio::use_future);
        ASSERT_TRUE(app.wait_for_count("send-progress", 1)) << c.name;
        std::string id = app.events()[0].payload["sendId"];
        auto asked = std::chrono::steady_clock::now();
        // The cancel sends the stop request and returns; it does not wait for the engine to end.
        auto cancelled = cancel_operation(id);
        ASSERT_TRUE(cancelled) << c.name << ": " << cancelled.error();
        EXPECT_EQ(cancelled->text, "\"Operation cancelled\"") << c.name;
        // 200 ms is far below the grace, so a cancel that waited for the engine would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200)) << c.name << ": the cancel waited";
        auto answer = reply.get();
        auto took = std::chrono::steady_clock::now() - asked;
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answer) << c.name;
        Json got = Json::parse(answer->text);
        if (c.reply != nullptr) {
            EXPECT_EQ(got, Json::parse(c.reply)) << c.name;
        } else {
            EXPECT_EQ(got["exit_code"], c.exit_code) << c.name;
            EXPECT_EQ(got["error"], "Backend command failed: ") << c.name;
        }
        // Only the killed engine takes the whole grace, and every case ends within three seconds
        // after it.
        if (c.killed) {
            EXPECT_GE(took, grace) << c.name;
        } else {
            EXPECT_LT(took, grace) << c.name;
        }
        EXPECT_LT(took, grace + std::chrono::seconds(3)) << c.name;
    }
    // Puts back 30 seconds so later tests do not run with the short grace.
    set_send_stop_grace(std::chrono::seconds(30));
}

// A send whose log names a FIFO answers with the refusal and starts no engine.
TEST(SendRun, AResumeLogThatIsAFifoIsRefusedBeforeTheEngineStarts) {
    // The script never reads stdin and records any launch, so a started engine would show in
    // calls().
    ScriptedEngine engine;
    engine.script("record\nout {}\n");
    testing::TempFolder folder;
    const std::string fifo = (folder.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SendArguments args = secret_send();
    args.options = resume_from(fifo);
    FakeApp app;
    ::testing::internal::CaptureStderr();
    // On its own thread for the same reason as offset_within_two_seconds.
    auto pending = std::async(std::launch::async, [&] { return run_task(run_send(args, &app)); });
    const bool answered = pending.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Releases a reader blocked on the FIFO so that pending.get() below can return.
    if (!answered) {
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    auto reply = pending.get();
    ::testing::internal::GetCapturedStderr();
    // Asserted only after the thread has finished, so a failure here leaves no thread running.
    ASSERT_TRUE(answered) << "the send blocked on the FIFO";
    // A FIFO is an error, not a refusal reply, unlike a missing log.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Cannot resume the send from " + fifo + ": it is not a regular file");
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace tessaline::engine_runs
