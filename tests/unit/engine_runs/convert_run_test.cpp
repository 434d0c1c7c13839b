/*
 * Unit tests for the conversion and folder-extraction runs and for the pause, resume and cancel
 * calls. Each test drives a ScriptedEngine, which plays a written script where the engine would
 * run, and a FakeApp, which collects the events a run emits. The first two tables check how an
 * options object becomes command-line flags, with nothing started. The run tests then check the
 * argv the engine receives, the order of events ahead of the reply, the reply rules and the
 * cut-off on output. Pause, resume and cancel act on marker files named "pst_pause_<id>" in the
 * private temp folder, keyed by the identifier each run announces in its started event.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "engine_runs/convert_run.hpp"
#include "engine_runs/engine_queries.hpp"
#include "engine_runs/extract_folder_run.hpp"
#include "engine_runs/operation_registry.hpp"
#include "fake_app.hpp"
#include "platform/paths.hpp"
#include "run_task.hpp"
#include "scripted_engine.hpp"

namespace tessaline::engine_runs {
namespace {

using testing::FakeApp;
using testing::run_task;
using testing::ScriptedEngine;

// The table expects every capital to be lowered and each capital after the first character to gain
// a hyphen before it, and each underscore to become a hyphen. So "_X" gives "--x": one hyphen for
// the underscore, then one for the capital. Bytes outside ASCII pass through unchanged, and an
// empty key stays empty.
TEST(ToKebabCase, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"includeAttachments", "include-attachments"},
        {"maxPstSize", "max-pst-size"},
        {"dateFilterEnabled", "date-filter-enabled"},
        {"resume", "resume"},
        {"Resume", "resume"},
        {"max_size", "max-size"},
        {"ABC", "a-b-c"},
        {"A_B", "a--b"},
        {"_x", "-x"},
        {"_X", "--x"},
        {"page2Pdf", "page2-pdf"},
        {"", ""},
        {"\xC3\x84pfel", "\xC3\x84pfel"},
    };
    for (const auto& [key, flag] : cases) EXPECT_EQ(to_kebab_case(key), flag) << key;
}

// One row of the table: options is the object handed to option_arguments, and want is the flat
// argument list it should give.
struct OptionCase {
    const char* name;
    std::optional<Json> options;
    std::vector<std::string> want;
};

// Anything but an object gives no flags. Keys come out in byte order, so "Zoom" precedes
// "includeAttachments" because capitals sort before lower case. Strings are passed without their
// outer quotes but keep their JSON escapes. Other values appear as compact JSON, so 2.50 becomes
// "2.5" while 5.0 keeps its ".0", and nested objects come out with sorted keys. Two keys that map
// to one flag both appear, in key order.
TEST(OptionArguments, Table) {
    const OptionCase cases[] = {
        {"missing", std::nullopt, {}},
        {"null", Json(nullptr), {}},
        {"array", Json::array({1}), {}},
        {"string", Json("x"), {}},
        {"number", Json(5), {}},
        {"sorted by key bytes, not page order",
         Json::parse(R"({"resume":false,"includeAttachments":true,"Zoom":2})"),
         {"--zoom", "2", "--include-attachments", "true", "--resume", "false"}},
        {"values",
         Json::parse(R"({"a":null,"b":5,"c":2.50,"d":5.0,"e":"2024-01-31","f":""})"),
         {"--a", "null", "--b", "5", "--c", "2.5", "--d", "5.0", "--e", "2024-01-31", "--f", ""}},
        {"escapes stay",
         Json::parse(R"({"out":"C:\\out","nl":"a\nb","q":"say \"hi\""})"),
         {"--nl", "a\\nb", "--out", "C:\\\\out", "--q", "say \\\"hi\\"}},
        {"nested", Json::parse(R"({"list":[1,2],"obj":{"b":1,"a":"x"}})"), {"--list", "[1,2]", "--obj", R"({"a":"x","b":1})"}},
        {"two keys, one flag", Json::parse(R"({"maxSize":1,"max_size":2})"), {"--max-size", "1", "--max-size", "2"}},
    };
    for (const OptionCase& c : cases) {
        auto got = option_arguments(c.options);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

// Whatever kebab form a key takes is accepted, even an empty key, which gives a bare "--".
TEST(OptionArguments, AnyKeyBecomesAFlagButASecondPauseFileOrANul) {
    // The engine reads every "--<flag> <value>" pair, whatever the flag holds.
    auto got = option_arguments(Json::parse(R"({"":1,"-x":2,"a b":3,"max-size":4,"x=1":5,"\u00e9":6})"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::vector<std::string>{"--", "1", "---x", "2", "--a b", "3", "--max-size", "4", "--x=1", "5", "--\xc3\xa9", "6"}));

    // Refused are the four spellings that turn into "pause-file", a flag the run adds itself, and
    // a key holding a NUL byte.
    for (const char* options : {R"({"pauseFile":"x"})", R"({"pause_file":"x"})", R"({"PauseFile":"x"})", R"({"pause-file":"x"})",
                                R"({"a\u0000b":1})"}) {
        auto refused = option_arguments(Json::parse(options));
        ASSERT_FALSE(refused) << options;
        EXPECT_EQ(refused.error().rfind("Invalid conversion option name: ", 0), 0u);
    }
}

// The four positional strings appear in this order in the engine's argv, right after "convert".
// The output folder holds a space to show that it stays one argument.
ConvertRequest request(std::optional<Json> options = std::nullopt) {
    return {"/mail/Box.ics", "PDF", "/out dir", "all", std::move(options)};
}

// Pause markers are expected directly in this folder, as "pst_pause_<id>".
std::string marker_folder() { return platform::private_temp_dir()->string(); }

TEST(ConvertRun, ArgumentsEventAndReply) {
    ::setenv("APPDATA", "/home/u/roaming", 1);
    ScriptedEngine engine;
    // The script records the call and writes one progress line to standard error, then a log line
    // and the JSON answer to standard output. Only the JSON line becomes the reply.
    engine.script("record\nerr PROGRESS:1:2:Converting\\n\nout log line\\n{\"Success\":true}\\n\n");
    FakeApp app;
    auto reply = run_task(run_convert(request(Json::parse(R"({"zoom":1,"includeAttachments":true})")), &app));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, R"({"Success":true})");

    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    // 11 = "convert", four positional values, "--pause-file" and its path, then two options as a
    // flag and a value each.
    ASSERT_EQ(argv.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
              (std::vector<std::string>{"convert", "/mail/Box.ics", "PDF", "/out dir", "all", "--pause-file"}));
    // The identifier is whatever follows "pst_pause_" (10 characters) in the marker path, and it
    // must start with "conv_".
    const std::string id = argv[6].substr(argv[6].rfind("pst_pause_") + 10);
    EXPECT_EQ(argv[6], marker_folder() + "/pst_pause_" + id);
    EXPECT_EQ(id.rfind("conv_", 0), 0u);
    // Options come after the pause file, in key order.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()),
              (std::vector<std::string>{"--include-attachments", "true", "--zoom", "1"}));

    ASSERT_TRUE(app.wait_for_count("convert-progress", 1));
    auto events = app.events();
    ASSERT_EQ(events[0].name, "convert-started");
    // The started event carries the checkpoint path, the identifier, input and format, and the
    // same marker path the engine was given.
    EXPECT_EQ(events[0].payload, (Json{{"checkpointPath", platform::checkpoint_file("/mail/Box.ics", "PDF", "/out dir", "all").string()},
                                       {"conversionId", id},
                                       {"filePath", "/mail/Box.ics"},
                                       {"format", "PDF"},
                                       {"pauseFile", argv[6]}}));
    EXPECT_EQ(events[1].payload["conversionId"], id);
    // Once the reply is back, the run's identifier is no longer registered.
    EXPECT_FALSE(RunningOperations::contains(id));
    ::unsetenv("APPDATA");
}

// Each case still gives a successful Result. A missing JSON answer or a failed exit becomes an
// "error" object in the reply text, and the exit code is not mentioned when JSON is found.
TEST(ConvertRun, RepliesByTheCommonRule) {
    struct Case {
        const char* name;
        std::string script;
        std::string want_start;
    } cases[] = {
        {"exit 0, no JSON", "out just text\nexit 0\n", R"({"error":"Failed to parse backend output as JSON: )"},
        {"exit 3, JSON among lines", "out a\\n{\"Error\":\"bad\"}\\nb\nexit 3\n", R"({"Error":"bad"})"},
        {"exit 1, nothing", "err some trouble\\n\nexit 1\n", R"({"error":"Backend command failed: "})"},
    };
    ScriptedEngine engine;
    for (const Case& c : cases) {
        engine.script(c.script);
        // Options that are not an object give no flags, the run goes on, and no app is needed. In
        // the third case the message after "Backend command failed: " stays empty although the
        // engine wrote to standard error, because this run does not gather its standard error into
        // that message.
        auto reply = run_task(run_convert(request(Json("not an object")), nullptr));
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->text.rfind(c.want_start, 0), 0u) << c.name << ": " << reply->text;
    }
}

// The answer comes at the engine's exit and the end of its standard output, with every event of
// its lines ahead of it, though a child of the engine holds standard error open for seconds.
TEST(ConvertRun, AnswersAtTheEnginesExitWithAllItsEventsAheadOfIt) {
    ScriptedEngine engine;
    // hold_err keeps standard error open eight seconds beyond the engine's exit. Under the
    // four-second bound below, the reply must come at the exit and not when standard error closes.
    // The 3000 flooded progress lines plus the final one make the 3001 events.
    engine.script("hold_err 8000\nflood 3000\nerr PROGRESS:3000:3000:Last\\n\nout {\"Success\":true}\n");
    FakeApp app;
    auto began = std::chrono::steady_clock::now();
    auto reply = run_task(run_convert(request(), &app));
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, R"({"Success":true})");
    EXPECT_LT(took, std::chrono::seconds(4));
    auto progress = app.events_named("convert-progress");
    ASSERT_EQ(progress.size(), 3001u) << "every line's event before the answer";
    EXPECT_EQ(progress.back().payload["message"], "Last");
}

// A run keeps at most 256 MiB of what the engine writes to standard output, and says so; the
// engine is read to its end all the same, so it is never stalled.
TEST(EngineRuns, AnOutputFloodIsCutWithAClearError) {
    ScriptedEngine engine;
    engine.script("flood_out 300\n");
    const std::string want = "The engine wrote more than 256 MiB to its standard output; its answer was not read";
    // The same cut-off message comes from the conversion run, the folder extraction and the
    // explore query. The last of these answers directly, without run_task.
    auto converted = run_task(run_convert(request(), nullptr));
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), want);
    auto extracted = run_task(run_extract_folder("/mail/a.mbox", "", nullptr));
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), want);
    auto explored = run_explore("/mail/a.mbox");
    ASSERT_FALSE(explored);
    EXPECT_EQ(explored.error(), want);
}

TEST(ConvertRun, MissingEngineStartsNothing) {
    ScriptedEngine engine;
    engine.remove_engine();
    FakeApp app;
    // With no engine present, the run fails before any event is sent, and the error names the path
    // that was searched.
    auto reply = run_task(run_convert(request(), &app));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "VantaEngine not found at " + engine.engine_path().string());
    EXPECT_TRUE(app.events().empty());
}

TEST(ConvertRun, AnEngineThatCannotStartIsAStartFailure) {
    ScriptedEngine engine;
    engine.remove_engine();
    std::filesystem::create_directory(engine.engine_path());  // found, but no program
    FakeApp app;
    auto reply = run_task(run_convert(request(), &app));
    ASSERT_FALSE(reply);
    // A folder at the engine path passes the lookup but cannot be executed, so the failure comes
    // from starting the process, again before any event.
    EXPECT_EQ(reply.error().rfind("Failed to execute backend: ", 0), 0u) << reply.error();
    EXPECT_TRUE(app.events().empty());
}

TEST(ConvertRun, BadOptionKeyStartsNothing) {
    ScriptedEngine engine;
    engine.script("record\n");
    // The refused option key ends the run before the engine starts, so no call is recorded.
    auto reply = run_task(run_convert(request(Json::parse(R"({"pauseFile":"/elsewhere"})")), nullptr));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(engine.calls().empty());
}

// A conversion running in the background, with its identifier from convert-started.
struct BackgroundConvert {
    FakeApp app;
    // Holds the run's final Result once the background run ends.
    std::future<Result<commands::Reply>> reply;
    std::string id;

    // Spawns the run on the runtime's executor and blocks until convert-started arrives, so id is
    // set before any test reads it.
    BackgroundConvert() {
        reply = boost::asio::co_spawn(runtime::executor(), run_convert(request(), &app), boost::asio::use_future);
        EXPECT_TRUE(app.wait_for_count("convert-started", 1));
        id = app.events_named("convert-started").at(0).payload["conversionId"];
    }
};

TEST(PauseResumeCancel, AgainstARunningConversion) {
    ScriptedEngine engine;
    // The script waits for the marker to appear, reports once, waits as long as the marker stays,
    // then answers.
    engine.script("wait_paused\nerr PROGRESS:1:1:paused\\n\nwhile_paused\nout {\"Done\":true}\n");
    BackgroundConvert run;
    const std::string marker = marker_folder() + "/pst_pause_" + run.id;

    auto pause = pause_operation(run.id);
    ASSERT_TRUE(pause) << pause.error();
    EXPECT_EQ(pause->text, "\"Conversion paused\"");
    // Pausing again while the marker exists gives the same answer, not an error.
    EXPECT_EQ(pause_operation(run.id)->text, "\"Conversion paused\"");
    struct stat info {};
    // The marker is an empty file.
    ASSERT_EQ(::stat(marker.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    // The engine saw the marker and holds.
    ASSERT_TRUE(run.app.wait_for_count("convert-progress", 1));

    EXPECT_EQ(resume_operation(run.id)->text, "\"Conversion resumed\"");
    // The second resume finds no marker to remove.
    EXPECT_EQ(resume_operation(run.id)->text, "\"Conversion was not paused\"");
    auto reply = run.reply.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"Done":true})");

    // After the run has replied, its identifier is gone, so cancel fails.
    auto late = cancel_operation(run.id);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "No active operation found for the given ID");
}

TEST(PauseResumeCancel, CancelEndsTheEngineAndTheRunStillAnswers) {
    ScriptedEngine engine;
    // The engine sleeps thirty seconds, so only the cancel can end it within the ten-second wait
    // below. The run is paused first so that the later check can show its marker removed.
    engine.script("out partial\nsleep 30000\n");
    BackgroundConvert run;
    ASSERT_TRUE(RunningOperations::contains(run.id));
    ASSERT_TRUE(pause_operation(run.id));

    auto cancelled = cancel_operation(run.id);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->text, "\"Operation cancelled\"");
    ASSERT_EQ(run.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reply = run.reply.get();
    ASSERT_TRUE(reply);
    // A killed engine leaves no JSON and a failed exit, which becomes the common error reply with
    // an empty message.
    EXPECT_EQ(reply->text, R"({"error":"Backend command failed: "})");
    EXPECT_EQ(cancel_operation(run.id).error(), "No active operation found for the given ID");
    // The marker of a cancelled paused run goes with its run: no engine watches it any more.
    EXPECT_FALSE(std::filesystem::exists(marker_folder() + "/pst_pause_" + run.id));
    EXPECT_EQ(resume_operation(run.id)->text, "\"Conversion was not paused\"");
}

TEST(PauseResumeCancel, IdentifiersWithSeparatorsTouchNoFile) {
    // Identifiers holding a slash, a backslash or a parent step are refused by pause and by
    // resume, so no marker path can lead out of the marker folder.
    for (const char* id : {"../x", "a/b", "a\\b"}) {
        EXPECT_FALSE(pause_operation(id)) << id;
        EXPECT_FALSE(resume_operation(id)) << id;
    }
    EXPECT_EQ(cancel_operation("conv_unknown").error(), "No active operation found for the given ID");
    // Any other identifier gets a marker, watched or not.
    EXPECT_EQ(pause_operation("extract_1")->text, "\"Conversion paused\"");
    EXPECT_EQ(resume_operation("extract_1")->text, "\"Conversion resumed\"");
}

TEST(PauseResumeCancel, AMarkerThatCannotBeOpenedCountsAsPaused) {
    const std::string id = "conv_readonly_test";
    const std::string marker = marker_folder() + "/pst_pause_" + id;
    // Clears any marker left by an earlier run of this test.
    std::filesystem::remove(marker);
    // Creates the marker. It is then made read-only, so a non-root user cannot open it for
    // writing, and pause reports it as already paused.
    ASSERT_TRUE(pause_operation(id));
    ::chmod(marker.c_str(), 0400);
    // Root opens it anyway.
    EXPECT_EQ(pause_operation(id)->text, ::geteuid() == 0 ? "\"Conversion paused\"" : "\"Conversion already paused\"");
    // A link in its place is never followed.
    std::filesystem::remove(marker);
    testing::TempFolder elsewhere;
    // A link to a missing file sits where the marker goes. Pause reports it as already paused
    // without creating the target, and resume removes the link.
    std::filesystem::create_symlink(elsewhere.path() / "target", marker);
    EXPECT_EQ(pause_operation(id)->text, "\"Conversion already paused\"");
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "target"));
    EXPECT_EQ(resume_operation(id)->text, "\"Conversion resumed\"");
}

TEST(ConvertRun, TwoRunsInOneMillisecondGetTheirOwnIdentifiers) {
    ScriptedEngine engine;
    // Both runs are spawned back to back and overlap through the 200 ms sleep. Their identifiers
    // and marker paths must still differ.
    engine.script("sleep 200\nout {}\n");
    FakeApp app;
    auto first = boost::asio::co_spawn(runtime::executor(), run_convert(request(), &app), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime::executor(), run_convert(request(), &app), boost::asio::use_future);
    ASSERT_TRUE(first.get() && second.get());
    auto started = app.events_named("convert-started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[0].payload["conversionId"], started[1].payload["conversionId"]);
    EXPECT_NE(started[0].payload["pauseFile"], started[1].payload["pauseFile"]);
}

TEST(ExtractFolderRun, ArgumentsEventsAndReply) {
    ScriptedEngine engine;
    // The ITEM and PROGRESS lines share one write to standard error. Each becomes its own event,
    // in order, after extract-started.
    engine.script("record\nerr ITEM:{\"Id\":\"m1\"}\\nPROGRESS:1:1:Reading\\n\nout {\"Messages\":[],\"TotalMessages\":1}\n");
    FakeApp app;
    auto reply = run_task(run_extract_folder("/mail/a b.mbox", "", &app));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"Messages":[],"TotalMessages":1})");
    // The folder identifier is passed even when empty, followed by "--no-reply-items".
    EXPECT_EQ(engine.calls().at(0)["argv"], Json::array({"extract", "/mail/a b.mbox", "", "--no-reply-items"}));
    ASSERT_TRUE(app.wait_for_count("extract-progress", 1));
    auto events = app.events();
    EXPECT_EQ(events[0].name, "extract-started");
    const std::string id = events[0].payload["extractionId"];
    // Extraction identifiers start with "extract_" rather than "conv_", and the started event
    // names the input pstFilePath.
    EXPECT_EQ(id.rfind("extract_", 0), 0u);
    EXPECT_EQ(events[0].payload, (Json{{"extractionId", id}, {"folderId", ""}, {"pstFilePath", "/mail/a b.mbox"}}));
    EXPECT_EQ(events[1].name, "extract-item");
    EXPECT_EQ(events[1].payload, (Json{{"extractionId", id}, {"item", {{"Id", "m1"}}}}));
    EXPECT_EQ(events[2].name, "extract-progress");
}

}  // namespace
}  // namespace tessaline::engine_runs
