#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine_runs/progress_relay.hpp"
#include "fake_app.hpp"
#include "platform/process.hpp"
#include "run_task.hpp"
#include "scripted_engine.hpp"

namespace tessaline::engine_runs {
namespace {

using testing::FakeApp;
using testing::run_task;

struct ProgressCase {
    const char* rest;  // after "PROGRESS:"
    std::optional<ProgressLine> want;
};

TEST(ParseProgressLine, Table) {
    const ProgressCase cases[] = {
        {"12:40:Exporting", ProgressLine{12, 40, "Exporting"}},
        {"12:40", ProgressLine{12, 40, ""}},
        {"12", std::nullopt},
        {"", std::nullopt},
        {":", ProgressLine{0, 0, ""}},
        {"3:10:Reading: Inbox", ProgressLine{3, 10, "Reading"}},
        {"+7:-1:x", ProgressLine{7, -1, "x"}},
        {" 7:40:x", ProgressLine{0, 40, "x"}},
        {"7.5:40:x", ProgressLine{0, 40, "x"}},
        {"7e0:40:x", ProgressLine{0, 40, "x"}},
        {"2147483647:5:x", ProgressLine{2147483647, 5, "x"}},
        {"2147483648:5:x", ProgressLine{0, 5, "x"}},
        {"-2147483648:5:x", ProgressLine{-2147483647 - 1, 5, "x"}},
        {"-2147483649:5:x", ProgressLine{0, 5, "x"}},
        {"99999999999999999999999:5:x", ProgressLine{0, 5, "x"}},
        {"+:-:x", ProgressLine{0, 0, "x"}},
        {"1:2:", ProgressLine{1, 2, ""}},
        {"1:2::more", ProgressLine{1, 2, ""}},
    };
    for (const ProgressCase& c : cases) {
        EXPECT_EQ(parse_progress_line(c.rest), c.want) << c.rest;
    }
}

TEST(ParseItemLine, OneJsonValueOfAnyKind) {
    EXPECT_EQ(parse_item_line("{\"Id\":\"m1\"}"), Json({{"Id", "m1"}}));
    EXPECT_EQ(parse_item_line(" [1,2] \r"), Json({1, 2}));
    EXPECT_EQ(parse_item_line("7"), Json(7));
    EXPECT_EQ(parse_item_line("\"s\""), Json("s"));
    EXPECT_EQ(parse_item_line("{\"a\":1} trailing"), std::nullopt);
    EXPECT_EQ(parse_item_line(""), std::nullopt);
    std::string deep(127, '[');
    deep += std::string(127, ']');
    EXPECT_TRUE(parse_item_line(deep).has_value());
    std::string too_deep(128, '[');
    too_deep += std::string(128, ']');
    EXPECT_EQ(parse_item_line(too_deep), std::nullopt);
}

TEST(SendLog, RecordIsCompactInDeclaredOrderAndReplacedByRename) {
    std::string record = send_progress_record("send_5", ProgressLine{3, 10, "Sending \"a\"\\ é"}, 1700000000123ULL);
    EXPECT_EQ(record,
              R"({"current":3,"message":"Sending \"a\"\\ é","sendId":"send_5","timestamp":1700000000123,"total":10})");

    testing::TempFolder folder;
    std::string path = (folder.path() / "pst_send_log_send_5.json").string();
    ASSERT_TRUE(write_send_log(path, record));
    ASSERT_TRUE(write_send_log(path, "{\"current\":4}"));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"current\":4}");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // A link planted at the temporary name is never written through.
    std::string victim = (folder.path() / "victim").string();
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, path + ".tmp");
    EXPECT_FALSE(write_send_log(path, "x"));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

// Runs a relay over the scripted engine's standard error until the engine has ended.
template <class Relay>
void relay_engine_output(testing::ScriptedEngine& engine, Relay relay) {
    platform::SpawnOptions options{engine.engine_path(), {}, platform::Stdio::Null};
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error();
    run_task([&]() -> runtime::Task<void> {
        platform::LineReader reader(
            platform::make_stream(co_await boost::asio::this_coro::executor, child->take_stderr()));
        co_await relay(std::move(reader));
        (void)co_await child->async_wait();
    }());
}

// The payload written as text is byte for byte what the JSON value of the same event would give.
TEST(ProgressPayload, IsTheTextOfTheEventsJsonValue) {
    const std::string messages[] = {
        "", "Item 7", "quote \" and backslash \\", "tab\tline\nfeed\rreturn\b\f", std::string("nul \0 and \x01\x1f", 13),
        "\x7f delete", "ünïcødé ✓ 📬", "\xEF\xBF\xBD replaced", ":colon",
    };
    for (const char* key : {"conversionId", "sendId", "extractionId"}) {
        for (const std::string& message : messages) {
            for (auto [current, total] : {std::pair{0, 0}, {-2147483647 - 1, 2147483647}, {12, -3}}) {
                ProgressLine line{current, total, message};
                Json value{{key, "conv_1\"x"}, {"current", current}, {"total", total}, {"message", message}};
                EXPECT_EQ(progress_payload(key, "conv_1\"x", line), value.dump(-1, ' ', false, Json::error_handler_t::replace))
                    << key << " / " << message;
            }
        }
    }
}

TEST(Relays, ConvertProgressEventsInOrderAndOtherLinesIgnored) {
    testing::ScriptedEngine engine;
    engine.script(testing::ScriptedEngine::err(
        "PROGRESS:1:3:Reading\nnoise\nprogress:2:3:x\n  PROGRESS:2:3:x\nPROGRESS:12\n"
        "ITEM:{\"a\":1}\nPROGRESS:2:3:Bad \xFF byte\r\nPROGRESS:3:3:Done"));
    FakeApp app;
    relay_engine_output(engine, [&](platform::LineReader reader) {
        return relay_convert_progress(&app, std::move(reader), "conv_1");
    });
    auto events = app.events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e.name, "convert-progress");
    EXPECT_EQ(events[0].payload.dump(), R"({"conversionId":"conv_1","current":1,"message":"Reading","total":3})");
    // A line that is not UTF-8 costs its bad byte only; the relay goes on.
    EXPECT_EQ(events[1].payload["message"], "Bad \xEF\xBF\xBD byte");
    EXPECT_EQ(events[2].payload["message"], "Done");
}

TEST(Relays, ExtractionRelaysItemsAndProgress) {
    testing::ScriptedEngine engine;
    engine.script(testing::ScriptedEngine::err(
        "ITEM:{\"Id\":\"m1\",\"Subject\":\"Hi\"}\nITEM:[1]\nITEM:{\"a\":1} more\nITEM:\nPROGRESS:1:2:x\n"));
    FakeApp app;
    relay_engine_output(engine, [&](platform::LineReader reader) {
        return relay_extract_output(&app, std::move(reader), "extract_9");
    });
    auto events = app.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "extract-item");
    EXPECT_EQ(events[0].payload.dump(), R"({"extractionId":"extract_9","item":{"Id":"m1","Subject":"Hi"}})");
    EXPECT_EQ(events[1].payload["item"], Json::array({1}));
    EXPECT_EQ(events[2].name, "extract-progress");
    EXPECT_EQ(events[2].payload.dump(), R"({"current":1,"extractionId":"extract_9","message":"x","total":2})");
}

TEST(Relays, SendRelayKeepsTheLatestProgressInTheLog) {
    testing::ScriptedEngine engine;
    engine.script(testing::ScriptedEngine::err("PROGRESS:3:10:Sending\nITEM:{}\nPROGRESS:4:10:Sending\n"));
    FakeApp app;
    app.emit_error = "window gone";  // a failed emission changes nothing
    testing::TempFolder folder;
    std::string log = (folder.path() / "pst_send_log_send_1.json").string();
    relay_engine_output(engine, [&](platform::LineReader reader) {
        return relay_send_progress(&app, std::move(reader), "send_1", log);
    });
    ASSERT_EQ(app.events_named("send-progress").size(), 2u);
    EXPECT_EQ(app.events()[1].payload.dump(), R"({"current":4,"message":"Sending","sendId":"send_1","total":10})");
    std::ifstream in(log);
    Json record = Json::parse(in);
    EXPECT_EQ(record["current"], 4);
    EXPECT_EQ(record["sendId"], "send_1");
    EXPECT_GT(record["timestamp"].get<std::uint64_t>(), 1600000000000ULL);
}

TEST(Relays, NoProgressLineLeavesNoSendLog) {
    testing::ScriptedEngine engine;
    engine.script(testing::ScriptedEngine::err("hello\n"));
    testing::TempFolder folder;
    std::string log = (folder.path() / "pst_send_log_send_2.json").string();
    relay_engine_output(engine, [&](platform::LineReader reader) {
        return relay_send_progress(nullptr, std::move(reader), "send_2", log);
    });
    EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace tessaline::engine_runs
