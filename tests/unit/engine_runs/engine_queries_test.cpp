/*
 * Tests for the engine calls that are not tracked by an operation identifier (merge, explore,
 * attachment extraction and credential checks), and for the checkpoint and log queries, which read
 * files without the engine. Each engine test scripts a ScriptedEngine, then compares the reply
 * text with the argv and standard input the engine recorded. The checkpoint tests point APPDATA at
 * a temporary folder, build the checkpoints folder beneath it, and unset the variable at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "engine_runs/checkpoint_queries.hpp"
#include "engine_runs/engine_queries.hpp"
#include "engine_runs/merge_run.hpp"
#include "platform/paths.hpp"
#include "run_task.hpp"
#include "scripted_engine.hpp"

namespace tessaline::engine_runs {
namespace {

using testing::run_task;
using testing::ScriptedEngine;

// The output path comes right after "merge", then the inputs in list order with duplicates kept.
// An empty list still starts the engine, with only the output path.
TEST(MergeRun, ArgumentsInListOrder) {
    ScriptedEngine engine;
    engine.script("record\nout {\"Merged\":3}\n");
    auto reply = run_task(run_merge({"/a.ics", "/b c.ics", "/a.ics"}, "/out/all.mbox"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, R"({"Merged":3})");
    ASSERT_TRUE(run_task(run_merge({}, "/out/none.mbox")));
    auto calls = engine.calls();
    EXPECT_EQ(calls.at(0)["argv"], Json::array({"merge", "/out/all.mbox", "/a.ics", "/b c.ics", "/a.ics"}));
    EXPECT_EQ(calls.at(1)["argv"], Json::array({"merge", "/out/none.mbox"}));
}

TEST(MergeRun, AFailingRunPassesItsStandardErrorOnVerbatim) {
    ScriptedEngine engine;
    // The engine writes two lines to standard error and exits 1 without JSON.
    engine.script("err Bad input\\nStopped\\n\nexit 1\n");
    auto reply = run_task(run_merge({"/a.ics"}, "/o.mbox"));
    ASSERT_TRUE(reply) << reply.error();
    // Unlike a conversion, a merge gathers standard error, so the message holds it byte for byte.
    // With nothing written, the message after the prefix is empty.
    EXPECT_EQ(reply->text, R"({"error":"Backend command failed: Bad input\nStopped\n"})");
    engine.script("exit 1\n");
    auto silent = run_task(run_merge({"/a.ics"}, "/o.mbox"));
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ(silent->text, R"({"error":"Backend command failed: "})");
    engine.remove_engine();
    auto missing = run_task(run_merge({"/a.ics"}, "/o.mbox"));
    // A missing engine gives a failed Result, not an error reply.
    ASSERT_FALSE(missing) << missing->text;
    EXPECT_EQ(missing.error(), "VantaEngine not found at " + engine.engine_path().string());
}

TEST(EngineQueries, ExploreWritesItsTwoDiagnosticLines) {
    ScriptedEngine engine;
    // The 20 ms sleep keeps the timing line under one second, so it reads "0." followed by more
    // digits.
    engine.script("record\nsleep 20\nerr reading\\n\nout {\"Folders\":[]}\n");
    ::testing::internal::CaptureStderr();
    auto reply = run_explore("/mail/x.mbox");
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"Folders":[]})");
    EXPECT_EQ(engine.calls().at(0)["argv"], Json::array({"explore", "/mail/x.mbox"}));
    // The first diagnostic line names the input, and the second gives the seconds taken and notes
    // that a new process was spawned.
    EXPECT_EQ(diagnostics.rfind("🔍 Starting pst_explore for: /mail/x.mbox\n⏱️  pst_explore took: 0.", 0), 0u) << diagnostics;
    EXPECT_TRUE(diagnostics.ends_with("s (spawned new process)\n")) << diagnostics;

    engine.remove_engine();
    ::testing::internal::CaptureStderr();
    auto missing = run_explore("/mail/x.mbox");
    diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(missing.error(), "VantaEngine not found at " + engine.engine_path().string());
    // With the engine missing, only the starting line is written.
    EXPECT_EQ(diagnostics, "🔍 Starting pst_explore for: /mail/x.mbox\n");
}

TEST(EngineQueries, CollectedStandardErrorAndTheNullDeviceAsInput) {
    ScriptedEngine engine;
    // The engine's standard input is empty, so reading it ends at once.
    engine.script("read_stdin\nrecord\nerr cannot open\\n\nexit 4\n");
    // The index -1 reaches the engine as the text "-1".
    auto reply = run_extract_attachment("/mail/x.mbox", "m 1", -1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"error":"Backend command failed: cannot open\n"})");
    auto call = engine.calls().at(0);
    EXPECT_EQ(call["argv"], Json::array({"extract-attachment", "/mail/x.mbox", "m 1", "-1"}));
    // The recorded standard input is empty, as the engine got the null device.
    EXPECT_EQ(call["stdin"], "");
}

TEST(EngineQueries, CredentialCheckOverStandardInput) {
    ScriptedEngine engine;
    engine.script("read_stdin\nrecord\nout {\"Success\":true}\n");
    MailAccount account;
    account.email_service = "imap";
    account.username = "u";
    account.password = "a \"quoted\" \\ pass";
    account.port = "993";
    account.use_oauth = true;
    ::testing::internal::CaptureStderr();
    // The account goes to the engine as one JSON object on standard input, and argv only says to
    // read JSON from "-". Keys are sorted, fields left unset appear as empty strings or false, and
    // the password's quotes and backslash arrive escaped.
    auto reply = run_validate_credentials(account);
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"Success":true})");
    auto call = engine.calls().at(0);
    EXPECT_EQ(call["argv"], Json::array({"--json", "-"}));
    EXPECT_EQ(call["stdin"], R"({"client_id":"","client_secret":"","command":"validate-credentials","destination_folder":"",)"
                             R"("email_service":"imap","oauth_token":"","password":"a \"quoted\" \\ pass","port":"993",)"
                             R"("refresh_token":"","server":"","tenant_id":"","use_oauth":true,"use_ssl":false,"username":"u"})");
    // The password's text never reaches the diagnostics.
    EXPECT_EQ(diagnostics.find("quoted"), std::string::npos);
}

TEST(CheckpointQueries, ResumeAvailable) {
    testing::TempFolder data;
    ::setenv("APPDATA", data.path().c_str(), 1);
    const std::filesystem::path folder = data.path() / "Quillane" / "checkpoints";
    std::filesystem::create_directories(folder);
    // One checkpoint is a file and one a folder. Both are keyed by the whole input path together
    // with the format, the output and the last argument.
    std::ofstream(platform::checkpoint_file("/mail/Inbox.ics", "PDF", "/out", "all")) << "{}";
    std::filesystem::create_directory(platform::checkpoint_file("/mail/Dir.ics", "EML", "/out", "all"));
    // As the version before kept them, one per input.
    std::ofstream(platform::input_checkpoint_file("/mail/Prev.mbox")) << "{}";
    // Written before checkpoints were keyed by the whole path: it counts for its own input only.
    std::ofstream(folder / "Old_checkpoint.json") << R"({"version":1,"input":"/mail/Old.mbox"})";

    EXPECT_EQ(*resume_available("/mail/Inbox.ics"), Json(platform::checkpoint_file("/mail/Inbox.ics", "PDF", "/out", "all").string()));
    // Another folder's file of the same stem finds nothing, and so does another extension.
    EXPECT_EQ(*resume_available("/other/Inbox.ics"), Json(nullptr)) << "another file of the same stem has none";
    EXPECT_EQ(*resume_available("/mail/Inbox.mbox"), Json(nullptr));
    // Only existence is checked here, not the kind of entry.
    EXPECT_EQ(*resume_available("/mail/Dir.ics"), Json(platform::checkpoint_file("/mail/Dir.ics", "EML", "/out", "all").string()))
        << "a folder counts as existing";
    // A checkpoint kept under the older per-input name is still found.
    EXPECT_EQ(*resume_available("/mail/Prev.mbox"), Json(platform::input_checkpoint_file("/mail/Prev.mbox").string()));
    // The old-style "<stem>_checkpoint.json" counts only because its "input" field equals the
    // queried path, so another folder's Old.mbox gets null.
    EXPECT_EQ(*resume_available("/mail/Old.mbox"), Json((folder / "Old_checkpoint.json").string()));
    EXPECT_EQ(*resume_available("/other/Old.mbox"), Json(nullptr));
    EXPECT_EQ(*resume_available("/mail/archive.2023.ics"), Json(nullptr));
    // Paths with no file name are refused with an error, not answered with null.
    for (const char* bad : {"", "/", "/mail/.."}) EXPECT_EQ(resume_available(bad).error(), "Invalid PST file path") << bad;
    ::unsetenv("APPDATA");
}

// Where an old checkpoint is read to see whose it is, a FIFO or a folder is no checkpoint: the
// query answers at once, and the lane it runs on is not held.
TEST(CheckpointQueries, AFifoOrAFolderWhereACheckpointIsReadIsNone) {
    testing::TempFolder data;
    ::setenv("APPDATA", data.path().c_str(), 1);
    const std::filesystem::path folder = data.path() / "Quillane" / "checkpoints";
    std::filesystem::create_directories(folder);
    // A FIFO with no writer would block a plain open for reading, and a folder cannot be read as a
    // file. Both must still give null.
    ASSERT_EQ(::mkfifo((folder / "Pipe_checkpoint.json").c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "Dir_checkpoint.json");
    for (const char* input : {"/mail/Pipe.mbox", "/mail/Dir.mbox"}) {
        // The promise is shared so that the detached thread can set it even after the loop has
        // moved on.
        auto answer = std::make_shared<std::promise<Result<Json>>>();
        auto answered = answer->get_future();
        std::thread([answer, input] {
            try {
                answer->set_value(resume_available(input));
            } catch (const std::exception& error) {
                answer->set_value(fail(std::string("threw: ") + error.what()));
            }
        }).detach();
        // Five seconds without an answer is taken as a hang.
        if (answered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << input << ": no answer";
            // Lets the blocked query go on: a writer opens the FIFO.
            int fd = ::open((folder / "Pipe_checkpoint.json").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            answered.wait();
            continue;
        }
        Result<Json> reply = answered.get();
        ASSERT_TRUE(reply) << input << ": " << reply.error();
        EXPECT_EQ(*reply, Json(nullptr)) << input;
    }
    ::unsetenv("APPDATA");
}

// CRLF and LF both end a line, and a final line ending adds no empty line. A lone CR stays inside
// its line, and a lone newline gives one empty line.
TEST(CheckpointQueries, SplitLogLines) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}}, {"a\r\nb\r\nc\r\n", {"a", "b", "c"}}, {"a\n\nb", {"a", "", "b"}}, {"a\rb\n", {"a\rb"}}, {"\n", {""}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(split_log_lines(text), want) << text;
}

TEST(CheckpointQueries, NewestLog) {
    testing::TempFolder data;
    auto logs = data.path() / "logs";
    // An empty list answers both a missing folder and a folder that holds only sub-folders.
    EXPECT_EQ(*read_newest_log(logs), std::vector<std::string>{});  // no logs folder
    std::filesystem::create_directories(logs / "sub");
    EXPECT_EQ(*read_newest_log(logs), std::vector<std::string>{});  // only sub-folders

    using namespace std::chrono_literals;
    auto now = std::filesystem::file_time_type::clock::now();
    std::ofstream(logs / "old.log") << "old\n";
    std::filesystem::last_write_time(logs / "old.log", now - 1h);
    std::ofstream(logs / "new.txt") << "one\r\ntwo\r\nthree\r\n";
    std::filesystem::last_write_time(logs / "new.txt", now);
    // A broken link in the folder is passed over; it does not fail the read.
    std::filesystem::create_symlink(logs / "gone", logs / "broken");
    // The newest regular file by modification time is read, whatever its extension, and its CRLF
    // lines are split.
    EXPECT_EQ(*read_newest_log(logs), (std::vector<std::string>{"one", "two", "three"}));

    std::ofstream(logs / "newest.log", std::ios::trunc);
    std::filesystem::last_write_time(logs / "newest.log", now + 1h);
    EXPECT_EQ(*read_newest_log(logs), std::vector<std::string>{});  // an empty newest log

    // The newest file holds a byte that is not valid UTF-8, so the read fails.
    std::ofstream(logs / "bad.log") << "ok\n\xFF\n";
    std::filesystem::last_write_time(logs / "bad.log", now + 2h);
    EXPECT_FALSE(read_newest_log(logs));  // older logs are not tried
}

}  // namespace
}  // namespace tessaline::engine_runs
