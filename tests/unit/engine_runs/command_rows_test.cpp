/*
 * Tests engine-backed commands as the page calls them. They check that arguments are refused
 * before any engine run, that queries run off the caller's thread while runs start as tasks, that
 * account fields reach the engine under their engine-side names, that a stuck query ends at its
 * time limit, and that a slow query of one kind does not hold up another. Each test scripts a
 * ScriptedEngine and issues commands either through call() or through shell::dispatch_command with
 * a RecordingResponder. It then inspects the replies and engine.calls().
 */
#include <gtest/gtest.h>

#include <thread>

#include "command_calls.hpp"
#include "engine_runs/engine_start.hpp"
#include "fake_app.hpp"
#include "recording_responder.hpp"
#include "scripted_engine.hpp"
#include "shell/dispatcher.hpp"

namespace tessaline::engine_runs {
namespace {

using testing::ScriptedEngine;

// "ok:<reply>" or "err:<error>" of one call made the way the page makes it.
std::string call(const std::string& name, Json args, testing::FakeApp* app = nullptr, std::thread::id* thread = nullptr) {
    // The outcome carries the thread that served the call, whether the call settled, and its ok
    // flag and text.
    auto outcome = testing::call_command(app, name, std::move(args));
    if (thread != nullptr) *thread = outcome.thread;
    // An unsettled call returns the empty string, so callers can tell it apart from both an "ok:"
    // reply and an "err:" reply.
    if (!outcome.settled) return "";
    return (outcome.ok ? "ok:" : "err:") + outcome.text;
}

TEST(EngineRunRows, ArgumentsAreCheckedBeforeAnyEngineStarts) {
    ScriptedEngine engine;
    engine.script("record\nout {}\n");
    // Each row has one field of the wrong kind or value, such as a string where a list is taken,
    // an index of 2.5, or 3000000000, which is above the largest signed 32-bit int.
    const std::pair<const char*, Json> refused[] = {
        {"pst_merge", {{"inputFiles", "/a.ics"}, {"outputFilePath", "/o.mbox"}}},
        {"pst_extract_attachment", {{"pstFilePath", "/a"}, {"messageId", "m"}, {"attachmentIndex", 2.5}}},
        {"pst_extract_attachment", {{"pstFilePath", "/a"}, {"messageId", "m"}, {"attachmentIndex", 3000000000LL}}},
        {"pst_extract_folder", {{"pstFilePath", "/a"}, {"folderId", 7}}},
        {"pst_convert", {{"pstFilePath", "/a"}, {"format", "PDF"}, {"outputDirectory", "/o"}}},
        {"pst_send", Json::parse(R"({"pstFilePath":"/a","emailService":"imap","username":"u","password":"p",
            "server":"s","destinationFolder":"d","tenantId":"","clientId":"","clientSecret":"","port":"993",
            "useSsl":true,"useOauth":false,"oauthToken":"","refreshToken":"","removeDuplicates":"yes"})")},
    };
    for (const auto& [name, args] : refused) {
        std::string outcome = call(name, args);
        // rfind with position 0 can only match at the start, so this checks that the outcome
        // begins with the prefix.
        EXPECT_EQ(outcome.rfind("err:invalid args `", 0), 0u) << name << ": " << outcome;
    }
    // No recorded engine call means each refusal happened before any engine started.
    EXPECT_TRUE(engine.calls().empty());
}

TEST(EngineRunRows, QueriesRunOnTheCommandThreadAndRunsAsTasks) {
    ScriptedEngine engine;
    engine.script("record\nout {\"ok\":1}\n");
    std::thread::id thread;
    EXPECT_EQ(call("pst_explore", {{"pstFilePath", "/a.ics"}}, nullptr, &thread), "ok:{\"ok\":1}");
    // The query was served on a thread other than the test's own.
    EXPECT_NE(thread, std::this_thread::get_id());
    // An index of -1 is accepted, while 2.5 and 3000000000 were refused above.
    EXPECT_EQ(call("pst_extract_attachment", {{"pstFilePath", "/a"}, {"messageId", "m"}, {"attachmentIndex", -1}}), "ok:{\"ok\":1}");
    EXPECT_EQ(call("pst_merge", {{"inputFiles", {"/a.ics", "/b.ics"}}, {"outputFilePath", "/o.mbox"}}), "ok:{\"ok\":1}");
    testing::FakeApp app;
    EXPECT_EQ(call("pst_convert",
                   {{"pstFilePath", "/a.ics"}, {"format", "PDF"}, {"outputDirectory", "/o"}, {"messageId", "all"}, {"options", nullptr}}, &app),
              "ok:{\"ok\":1}");
    // A conversion starts as a task, and the app sees exactly one convert-started event.
    EXPECT_EQ(app.events_named("convert-started").size(), 1u);
    EXPECT_EQ(call("pst_cancel", {{"conversionId", "conv_1"}}), "err:No active operation found for the given ID");
    EXPECT_EQ(call("pst_resume", {{"conversionId", "conv_never"}}), "ok:\"Conversion was not paused\"");
    // Four calls reached the engine: explore, attachment, merge and convert. Cancel and resume
    // answered without a run.
    EXPECT_EQ(engine.calls().size(), 4u);
}

// A row that read one account key into another field would hand the engine the wrong secret.
TEST(EngineRunRows, TheAccountKeysReachTheEngineUnderTheirOwnNames) {
    ScriptedEngine engine;
    // read_stdin lets each recorded call keep the request it was sent on stdin, which the loop
    // below parses.
    engine.script("read_stdin\nrecord\nout {}\n");
    const Json page = {
        {"emailService", "imap"}, {"username", "u-1"},   {"password", "p-2"},      {"server", "s-3"}, {"destinationFolder", "d-4"},
        {"tenantId", "t-5"},      {"clientId", "c-6"},   {"clientSecret", "cs-7"}, {"port", "993"},   {"useSsl", true},
        {"useOauth", false},      {"oauthToken", "o-8"}, {"refreshToken", "r-9"}};
    const Json want = {
        {"email_service", "imap"}, {"username", "u-1"},    {"password", "p-2"},       {"server", "s-3"}, {"destination_folder", "d-4"},
        {"tenant_id", "t-5"},      {"client_id", "c-6"},   {"client_secret", "cs-7"}, {"port", "993"},   {"use_ssl", true},
        {"use_oauth", false},      {"oauth_token", "o-8"}, {"refresh_token", "r-9"}};
    EXPECT_EQ(call("validate_credentials", page), "ok:{}");
    Json send = page;
    send["pstFilePath"] = "/mail/a.mbox";
    testing::FakeApp app;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("pst_send", send, &app), "ok:{}");
    ::testing::internal::GetCapturedStderr();
    const auto calls = engine.calls();
    // One call is from validate_credentials and one is from pst_send. Both must carry every
    // account key.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& run : calls) {
        const Json request = Json::parse(run["stdin"].get<std::string>());
        // value(key, Json()) yields null for a missing key, so an absent field fails the
        // comparison instead of throwing.
        for (const auto& [key, value] : want.items()) EXPECT_EQ(request.value(key, Json()), value) << key;
    }
}

// A query whose engine never answers ends at its time limit; meanwhile the saved sign-ins and the
// provider settings answer at once, each from its own lane.
TEST(EngineRunRows, AStuckQueryEndsAtItsTimeLimitWhileTheStoreAnswers) {
    ScriptedEngine engine;
    engine.script("sleep 600000\n");
    // The limit is lowered to 1.5 s to keep the test short, and it is set back to five minutes at
    // the end.
    set_query_time_limit(std::chrono::milliseconds(1500));
    auto explore = std::make_shared<testing::RecordingResponder>();
    framework::CommandCall c;
    c.name = "pst_explore";
    c.args = {{"pstFilePath", "/mail/big.mbox"}};
    c.responder = explore;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell::dispatch_command(std::move(c)));
    // The pause gives the explore call time to reach its hanging engine before the store calls are
    // made.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& [name, args] : std::initializer_list<std::pair<const char*, Json>>{{"secure_store_get", {{"key", "auth:gmail"}}},
                                                                                        {"get_provider_settings", Json::object()}}) {
        auto asked = std::chrono::steady_clock::now();
        std::string outcome = call(name, args);
        EXPECT_FALSE(outcome.empty()) << name;
        // Each store answer must come within 1 s, even though the explore is still hanging.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000)) << name << ": " << outcome;
    }
    EXPECT_EQ(explore->wait(), "err:The engine did not answer within 1.5 seconds; the query was stopped");
    // The whole test, including the 1.5 s limit, must finish well under 6 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
    set_query_time_limit(std::chrono::minutes(5));
}

// A credential check stuck on a slow server holds up neither the explorer's folder tree nor an
// attachment; each query still answers its own calls in the order they came.
TEST(EngineRunRows, ASlowQueryOfOneKindNeverDelaysAnother) {
    ScriptedEngine engine;
    // The rules delay the run matching --json (the credential check) by 4000 ms and the run on
    // /slow.mbox by 600 ms. Every other run answers at once.
    engine.script("when --json sleep 4000\nwhen /slow.mbox sleep 600\nout {\"ok\":1}\n");
    auto dispatch = [](const char* name, Json args) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        framework::CommandCall c;
        c.name = name;
        c.args = std::move(args);
        c.responder = responder;
        EXPECT_TRUE(shell::dispatch_command(std::move(c)));
        return responder;
    };
    const Json account = {{"emailService", "imap"}, {"username", "u"},     {"password", "p"},       {"server", "s"},
                          {"destinationFolder", ""}, {"tenantId", ""},     {"clientId", ""},        {"clientSecret", ""},
                          {"port", "993"},           {"useSsl", true},     {"useOauth", false},     {"oauthToken", ""},
                          {"refreshToken", ""}};
    auto check = dispatch("validate_credentials", account);
    // The pause lets the check start first. Slow explore then starts at about 100 ms, and the
    // quick explore is queued behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto slow = dispatch("pst_explore", {{"pstFilePath", "/slow.mbox"}});
    auto quick = dispatch("pst_explore", {{"pstFilePath", "/quick.mbox"}});
    auto attachment = dispatch("pst_extract_attachment", {{"pstFilePath", "/a"}, {"messageId", "m"}, {"attachmentIndex", 0}});

    // The attachment answers within 2 s, while both the check and the slow explore are still
    // pending.
    EXPECT_EQ(attachment->wait(std::chrono::milliseconds(2000)), "ok:{\"ok\":1}");
    // The quick explore comes after the slow one, never before it.
    EXPECT_FALSE(quick->wait(std::chrono::milliseconds(300))) << "a command keeps its call order";
    // Slow explore finishes about 600 ms after it starts, and only then can quick explore run.
    EXPECT_EQ(slow->wait(std::chrono::milliseconds(2000)), "ok:{\"ok\":1}");
    EXPECT_EQ(quick->wait(std::chrono::milliseconds(1000)), "ok:{\"ok\":1}");
    // Zero wait: the check, 4000 ms long, cannot be done yet, because only about a second has
    // passed.
    EXPECT_FALSE(check->wait(std::chrono::milliseconds(0))) << "the credential check is still waiting for its server";
    EXPECT_EQ(check->wait(), "ok:{\"ok\":1}");
}

}  // namespace
}  // namespace tessaline::engine_runs
