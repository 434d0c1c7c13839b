#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_runs/item_bodies.hpp"
#include "engine_runs/progress_relay.hpp"
#include "framework/builder.hpp"
#include "framework/plugins.hpp"
#include "fake_app.hpp"
#include "platform/process.hpp"
#include "relayed_items.hpp"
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

TEST(ItemText, OneJsonValueOfAnyKindWithoutTheSpaceAroundIt) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"{\"Id\":\"m1\"}", "{\"Id\":\"m1\"}"},
        {" [1,2] \r", "[1,2]"},
        {"7", "7"},
        {"\"s\"", "\"s\""},
        {"{\"a\":1} trailing", std::nullopt},
        {"{\"a\":1}{}", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
        {std::string(128, '[') + std::string(128, ']'), std::nullopt},
    };
    for (const auto& [rest, want] : cases) {
        auto got = item_text(rest);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << rest;
    }
}

TEST(SendLog, RecordIsCompactInDeclaredOrderAndReplacedByRename) {
    std::string record = send_progress_record("send_5", ProgressLine{3, 10, "Sending \"a\"\\ é"}, 1700000000123ULL);
    EXPECT_EQ(record, R"({"current":3,"message":"Sending \"a\"\\ é","sendId":"send_5","timestamp":1700000000123,"total":10})");

    testing::TempFolder folder;
    std::string path = (folder.path() / "pst_send_log_send_5.json").string();
    ASSERT_TRUE(write_send_log(path, record));
    ASSERT_TRUE(write_send_log(path, "{\"current\":4}"));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"current\":4}");
    auto entries = std::filesystem::directory_iterator(folder.path());
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1) << "no temporary is left beside the log";

    // A link planted at the log itself is replaced, never written through.
    std::string victim = (folder.path() / "victim").string();
    std::ofstream(victim) << "keep";
    std::filesystem::remove(path);
    std::filesystem::create_symlink(victim, path);
    EXPECT_TRUE(write_send_log(path, "x"));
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
        platform::LineReader reader(platform::make_stream(co_await boost::asio::this_coro::executor, child->take_stderr()));
        co_await relay(std::move(reader));
        (void)co_await child->async_wait();
    }());
}

// The payload written as text is byte for byte what the JSON value of the same event would give.
TEST(ProgressPayload, IsTheTextOfTheEventsJsonValue) {
    const std::string messages[] = {
        "",
        "Item 7",
        "quote \" and backslash \\",
        "tab\tline\nfeed\rreturn\b\f",
        std::string("nul \0 and \x01\x1f", 13),
        "\x7f delete",
        "ünïcødé ✓ 📬",
        "\xEF\xBF\xBD replaced",
        ":colon",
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

// A relay over a pipe that the test writes to, so that each read of the relay ends where the
// test says.
class PipeRelay {
public:
    explicit PipeRelay(std::function<runtime::Task<void>(platform::LineReader)> relay) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        platform::UniqueFd read_end(fds[0]);
        write_end_ = platform::UniqueFd(fds[1]);
        done_ = boost::asio::co_spawn(
            runtime::executor(),
            [](std::function<runtime::Task<void>(platform::LineReader)> relay, platform::UniqueFd fd) -> runtime::Task<void> {
                platform::LineReader reader(platform::make_stream(co_await boost::asio::this_coro::executor, std::move(fd)));
                co_await relay(std::move(reader));
            }(std::move(relay), std::move(read_end)),
            boost::asio::use_future);
    }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(write_end_.get(), bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Ends the stream and waits for the relay's end.
    void close() {
        write_end_ = platform::UniqueFd();
        done_.get();
    }

private:
    platform::UniqueFd write_end_;
    std::future<void> done_;
};

std::size_t count_named(const std::vector<testing::EmittedEvent>& events, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const testing::EmittedEvent& e) { return e.name == name; }));
}

// Items "m1" to "m<count>", each once and in order, and the engine's last progress line last.
void expect_every_item_in_order(const std::vector<testing::EmittedEvent>& events, int count) {
    auto items = testing::relayed_items(events);
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(items[i]["Id"], "m" + std::to_string(i + 1)) << i;
    EXPECT_EQ(events.back().payload["current"], count);
}

TEST(Relays, ConvertProgressGivesOneEventPerProgressLine) {
    FakeApp app;
    PipeRelay relay([&](platform::LineReader reader) { return relay_convert_progress(&app, std::move(reader), "conv_1"); });
    relay.write("PROGRESS:1:3:Reading\n");
    ASSERT_TRUE(app.wait_for_count("convert-progress", 1));
    EXPECT_EQ(app.events()[0].payload.dump(), R"({"conversionId":"conv_1","current":1,"message":"Reading","total":3})");

    // One read: lines that are no progress are ignored, and every progress line is sent.
    relay.write(
        "noise\nprogress:2:3:x\n  PROGRESS:2:3:x\nPROGRESS:12\nPROGRESS:2:3:Earlier\nITEM:{\"a\":1}\n"
        "PROGRESS:2:3:Bad \xFF byte\r\n");
    ASSERT_TRUE(app.wait_for_count("convert-progress", 3));
    EXPECT_EQ(app.events()[1].payload["message"], "Earlier");
    // A line that is not UTF-8 costs its bad byte only; the relay goes on.
    EXPECT_EQ(app.events()[2].payload["message"], "Bad \xEF\xBF\xBD byte");

    // The stream's last line needs no line feed.
    relay.write("PROGRESS:3:3:Done");
    relay.close();
    auto events = app.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(count_named(events, "convert-progress"), 4u);
    EXPECT_EQ(events[3].payload["message"], "Done");
}

// Lines written in one go and lines trickling in both reach the page as one event each, in the
// engine's order, items and progress interleaved as written.
TEST(Relays, EveryLinesEventGoesOutInTheEnginesLineOrder) {
    {
        FakeApp app;
        PipeRelay relay([&](platform::LineReader reader) { return relay_convert_progress(&app, std::move(reader), "conv_2"); });
        std::string flood;
        for (int i = 1; i <= 500; ++i) flood += "PROGRESS:" + std::to_string(i) + ":500:x\n";
        relay.write(flood);
        relay.close();
        auto events = app.events();
        ASSERT_EQ(events.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(events[i].payload["current"], i + 1) << i;
        EXPECT_LT(app.hand_overs(), 50u) << "one read is one hand-over, not one per line";
    }
    {
        FakeApp app;
        PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_6"); });
        relay.write("PROGRESS:0:2:a\nITEM:{\"Id\":\"a\"}\nPROGRESS:1:2:b\nITEM:{\"Id\":\"b\"}\n");
        for (int i = 2; i <= 40; ++i) {
            relay.write("PROGRESS:" + std::to_string(i) + ":40:x\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        relay.close();
        auto events = app.events();
        ASSERT_EQ(events.size(), 43u);
        EXPECT_EQ(events[0].name, "extract-progress");
        EXPECT_EQ(events[0].payload["current"], 0);
        EXPECT_EQ(events[1].payload["item"]["Id"], "a");
        EXPECT_EQ(events[2].payload["current"], 1);
        EXPECT_EQ(events[3].payload["item"]["Id"], "b");
        for (int i = 2; i <= 40; ++i) EXPECT_EQ(events[i + 2].payload["current"], i) << i;
    }
}

TEST(Relays, ItemsSplitAcrossReadsArriveWholeAndInOrder) {
    FakeApp app;
    PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_9"); });
    relay.write("ITEM:{\"Id\":\"m1\",\"Subject\":\"Hi\"}\nITEM:{\"Id\":");
    ASSERT_TRUE(app.wait_for_count("extract-item", 1));
    EXPECT_EQ(app.events()[0].payload.dump(), R"({"extractionId":"extract_9","item":{"Id":"m1","Subject":"Hi"}})");

    // The half line waits for its rest; what follows the last sending closely is sent soon after,
    // without more output to push it.
    relay.write("\"m2\"}\nITEM:[1]\nITEM:{\"a\":1} more\nITEM:\nPROGRESS:2:4:x\nITEM:{\"Id\":\"m");
    ASSERT_TRUE(app.wait_for([](const auto& events) { return testing::relayed_items(events).size() == 3; }));
    ASSERT_TRUE(app.wait_for_count("extract-progress", 1));

    relay.write("3\"}\nPROGRESS:4:4:y\nITEM:{\"Id\":\"m4\"}");
    relay.close();
    auto events = app.events();
    EXPECT_EQ(testing::relayed_items(events),
              (std::vector<Json>{{{"Id", "m1"}, {"Subject", "Hi"}}, {{"Id", "m2"}}, Json::array({1}), {{"Id", "m3"}}, {{"Id", "m4"}}}));
    // Whether "m4", which ends only with the stream, shares a batch with the line before it
    // depends on the 25 ms between sendings; either way the last progress is the engine's last.
    auto last_progress = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "extract-progress"; });
    ASSERT_NE(last_progress, events.rend());
    EXPECT_EQ(last_progress->payload.dump(), R"({"current":4,"extractionId":"extract_9","message":"y","total":4})");
}

// Items go on as the engine wrote them, never rebuilt, yet as ASCII: the page's web view converts
// a whole hand-over that holds one other character. Their values stay what the engine wrote.
TEST(Relays, ItemsReachThePageAsAsciiWithTheirValuesKept) {
    FakeApp app;
    PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_3"); });
    relay.write(
        "ITEM:{\"Subject\":\"Grüße – Привет 日本語 📬\",\"Body\":\"a \\\\u00e9 \\u00e9 \\\" \\ud83d\\udcec\",\"Size\":-1.5e3}\n"
        "ITEM:{\"Subject\":\"raw\ttab\"}\n"       // a control character inside a string
        "ITEM:{\"Subject\":\"\\udc00 alone\"}\n"  // a low surrogate with no high one
        "ITEM:{\"Subject\":\"bad \xFF byte\"}\n");
    relay.close();
    auto events = app.events();
    auto items = testing::relayed_items(events);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], Json::parse("{\"Subject\":\"Grüße – Привет 日本語 📬\",\"Body\":\"a \\\\u00e9 é \\\" 📬\",\"Size\":-1500.0}"));
    EXPECT_EQ(items[1]["Subject"], "bad \xEF\xBF\xBD byte");
    for (const auto& e : events) {
        EXPECT_TRUE(std::all_of(e.text.begin(), e.text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << e.text;
    }
}

TEST(Relays, AFastEngineCostsThePageAFewEventsNotOnePerLine) {
    FakeApp app;
    PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_1"); });
    const int count = 20000;
    std::string chunk;
    for (int i = 1; i <= count; ++i) {
        chunk += "ITEM:{\"Id\":\"m" + std::to_string(i) + "\"}\nPROGRESS:" + std::to_string(i) + ":20000:Reading\n";
        if (chunk.size() > 3000) {
            relay.write(chunk);
            chunk.clear();
        }
    }
    relay.write(chunk);
    relay.close();
    auto events = app.events();
    expect_every_item_in_order(events, count);
    // About 1 MB in reads of at most 8 KiB: one event per line, but far fewer hand-overs to the
    // page than lines, also on a slow machine.
    EXPECT_LT(app.hand_overs(), 200u);
    EXPECT_EQ(count_named(events, "extract-progress"), static_cast<std::size_t>(count));
}

// A page that is behind the engine gets at most two hand-overs ahead of what it has handled (more
// queued in front of its timers and clicks, which then waited for seconds), each of a few hundred KiB at
// most; the rest waits in the relay and still arrives whole and in order before the relay ends.
TEST(Relays, APageThatIsBehindIsNeverMoreThanTwoHandOversBehind) {
    FakeApp app;
    app.hold_deliveries(true);
    // The page is waited for however long the writes take (a sanitizer build is slow).
    PipeRelay relay([&](platform::LineReader reader) {
        return relay_extract_output(&app, std::move(reader), "extract_4", std::chrono::minutes(1));
    });
    const int count = 80000;
    const std::string body(300, 'x');
    std::string chunk;
    for (int i = 1; i <= count; ++i) {
        chunk += "ITEM:{\"Id\":\"m" + std::to_string(i) + "\",\"Body\":\"" + body + "\"}\nPROGRESS:" + std::to_string(i) + ":80000:x\n";
        if (chunk.size() > 60000) {
            relay.write(chunk);
            chunk.clear();
        }
    }
    relay.write(chunk);
    // nothing handled yet: two hand-overs out, however much more was read
    for (int waited = 0; app.hand_overs() < 2 && waited < 10000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app.hand_overs(), 2u);

    // the page catches up while the stream ends
    std::atomic<bool> closed = false;
    std::thread page([&] {
        while (!closed) {
            if (!app.deliver_one()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    relay.close();
    closed = true;
    page.join();
    expect_every_item_in_order(app.events(), count);
    EXPECT_LE(app.most_held(), 2u);
    // about 28 MB in hand-overs of at most 256 KiB
    EXPECT_GE(app.hand_overs(), 100u);
}

// A page that takes nothing for a while is sent the rest all the same, so a run's answer never
// waits for it batch after batch; once it has caught up, it is paced again.
TEST(Relays, APageThatTakesNothingIsNotWaitedForUntilItCatchesUp) {
    FakeApp app;
    app.hold_deliveries(true);
    PipeRelay relay([&](platform::LineReader reader) {
        return relay_extract_output(&app, std::move(reader), "extract_5", std::chrono::seconds(1));
    });
    int written = 0;
    auto write_items = [&](int count) {
        std::string chunk;
        for (int i = 0; i < count; ++i) {
            ++written;
            chunk += "ITEM:{\"Id\":\"m" + std::to_string(written) + "\"}\nPROGRESS:" + std::to_string(written) + ":0:x\n";
        }
        relay.write(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // reads keep coming while the page takes nothing: past the wait, more than four go out
    auto began = std::chrono::steady_clock::now();
    while (app.hand_overs() <= 4 && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) write_items(20);
    ASSERT_GT(app.hand_overs(), 4u);

    // the page catches up, then takes one hand-over every 50 ms, well within the wait
    std::atomic<bool> closed = false;
    std::atomic<std::size_t> most_held_since = 0;
    std::atomic<bool> caught_up = false;
    std::thread page([&] {
        while (app.deliver_one()) {
        }
        caught_up = true;
        while (!closed) {
            most_held_since = std::max(most_held_since.load(), app.held());
            app.deliver_one();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        while (app.deliver_one()) {
        }
    });
    while (!caught_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 60; ++i) write_items(20);
    relay.close();
    closed = true;
    page.join();
    expect_every_item_in_order(app.events(), written);
    EXPECT_LE(most_held_since.load(), 4u);
}

TEST(Relays, LinesTricklingInGoOutAtMostEveryFewHundredthsOfASecond) {
    FakeApp app;
    PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_2"); });
    auto start = std::chrono::steady_clock::now();
    const int count = 2000;
    for (int i = 1; i <= count; ++i) {
        // one line per write, as an engine that flushes every line does
        relay.write("ITEM:{\"Id\":\"m" + std::to_string(i) + "\"}\nPROGRESS:" + std::to_string(i) + ":2000:x\n");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    relay.close();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    auto events = app.events();
    EXPECT_EQ(testing::relayed_items(events).size(), static_cast<std::size_t>(count));
    // about one hand-over per 25 ms, however many reads the lines took
    const auto most = static_cast<std::size_t>(elapsed.count() / 25 + 5);
    EXPECT_LE(app.hand_overs(), most) << elapsed.count() << " ms";
    EXPECT_EQ(count_named(events, "extract-progress"), static_cast<std::size_t>(count));
    EXPECT_EQ(events.back().payload["current"], count);
}

TEST(Relays, SendRelayKeepsTheLatestProgressInTheLog) {
    testing::ScriptedEngine engine;
    engine.script(testing::ScriptedEngine::err("PROGRESS:3:10:Sending\nITEM:{}\nPROGRESS:4:10:Sending\n"));
    FakeApp app;
    app.emit_error = "window gone";  // a failed emission changes nothing
    testing::TempFolder folder;
    std::string log = (folder.path() / "pst_send_log_send_1.json").string();
    relay_engine_output(engine, [&](platform::LineReader reader) { return relay_send_progress(&app, std::move(reader), "send_1", log); });
    auto sent = app.events_named("send-progress");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().payload.dump(), R"({"current":4,"message":"Sending","sendId":"send_1","total":10})");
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
    relay_engine_output(engine, [&](platform::LineReader reader) { return relay_send_progress(nullptr, std::move(reader), "send_2", log); });
    EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace tessaline::engine_runs

namespace tessaline::engine_runs {
namespace {

TEST(SplitBody, TheTopLevelBodyGoesAndTheRestStaysByteForByte) {
    struct Case {
        std::string_view text, head, body;
    };
    const Case cases[] = {
        {R"({"A":1,"Body":"<p>x</p>","C":[2]})", R"({"A":1,"C":[2]})", R"("<p>x</p>")"},
        {R"({"Body":"b","C":2})", R"({"C":2})", R"("b")"},
        {R"({"A":1,"Body":"b"})", R"({"A":1})", R"("b")"},
        {R"({"Body":"b"})", R"({})", R"("b")"},
        {R"( { "A" : 1 , "Body" : "b" , "C" : 2 } )", R"( { "A" : 1 , "C" : 2 } )", R"("b")"},
        // quotes and backslashes inside texts end nothing early
        {R"({"Body":"a\"b\\","Z":"\\"})", R"({"Z":"\\"})", R"("a\"b\\")"},
        {R"({"Attachments":[{"Body":"in","X":"]}"}],"Body":"top"})", R"({"Attachments":[{"Body":"in","X":"]}"}]})", R"("top")"},
        // no text body, no top-level one, no object: whole
        {R"({"Body":null,"A":1})", R"({"Body":null,"A":1})", ""},
        {R"({"A":{"Body":"deep"}})", R"({"A":{"Body":"deep"}})", ""},
        {R"(["Body","b"])", R"(["Body","b"])", ""},
        {R"("Body")", R"("Body")", ""},
    };
    for (const Case& c : cases) {
        ItemParts parts = split_body(c.text);
        EXPECT_EQ(parts.head, c.head) << c.text;
        EXPECT_EQ(parts.body, c.body) << c.text;
    }
}

TEST(BodyShelf, BodiesComeBackByteForByteFromTheFileAndFromWhatStillWaits) {
    BodyShelf shelf;
    std::vector<std::string> bodies;
    for (int i = 0; i < 700; ++i) {
        // some of a few KiB, an empty one now and then, one of 2 MiB: several writes of the file
        std::string body = i % 7 == 3 ? "" : "\"" + std::string(i == 500 ? 2 << 20 : 4000 + i, static_cast<char>('a' + i % 26)) + "\"";
        bodies.push_back(body);
        shelf.put(static_cast<std::size_t>(i), body);
    }
    for (int i = 0; i < 700; ++i) EXPECT_EQ(shelf.get(static_cast<std::size_t>(i)), bodies[i]) << i;
    EXPECT_EQ(shelf.get(700), std::nullopt);
}

// A page that listens as the Explorer's list does, for one test.
class ListeningPage {
public:
    explicit ListeningPage(std::initializer_list<const char*> events) {
        for (const char* event : events) {
            auto id = framework::run_plugin_command(app_, builder_, nullptr, "event", "listen", {{"event", event}});
            if (id) ids_.push_back({event, *id});
        }
    }
    ~ListeningPage() {
        for (const auto& [event, id] : ids_) (void)framework::run_plugin_command(app_, builder_, nullptr, "event", "unlisten", {{"event", event}, {"eventId", id}});
    }

private:
    FakeApp app_;
    framework::AppBuilder builder_;
    std::vector<std::pair<std::string, Json>> ids_;
};

TEST(Relays, TheListGetsItemsWithoutBodiesAndEachBodyIsHeldByItsPlace) {
    FakeApp app;
    {
        ListeningPage page({"extract-item-head"});
        PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_heads"); });
        relay.write("ITEM:{\"Body\":\"<p>one \\u00e9</p>\",\"Id\":\"m1\",\"Subject\":\"\xc3\xa9t\xc3\xa9\"}\n"
                    "PROGRESS:1:3:x\nITEM:{\"Id\":\"m2\"}\nITEM:{\"Body\":\"two\",\"Id\":\"m1\"}\n");
        relay.close();
    }
    auto events = app.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(count_named(events, "extract-item"), 0u);  // no page takes whole items
    EXPECT_EQ(events[0].name, "extract-item-head");
    EXPECT_EQ(events[0].payload, (Json{{"body", true}, {"extractionId", "extract_heads"}, {"index", 0}, {"item", {{"Id", "m1"}, {"Subject", "\xc3\xa9t\xc3\xa9"}}}}));
    EXPECT_EQ(events[1].name, "extract-progress");
    EXPECT_EQ(events[2].payload, (Json{{"body", false}, {"extractionId", "extract_heads"}, {"index", 1}, {"item", {{"Id", "m2"}}}}));
    // the same item twice is two places
    EXPECT_EQ(events[3].payload["index"], 2);

    auto body = [](std::int32_t index) -> Json {
        auto reply = item_body("extract_heads", index);
        return reply ? Json::parse(reply->text) : Json(reply.error());
    };
    EXPECT_EQ(body(0), (Json{{"Body", "<p>one \xc3\xa9</p>"}}));
    EXPECT_EQ(body(1), Json::object());
    EXPECT_EQ(body(2), (Json{{"Body", "two"}}));
    EXPECT_EQ(body(3), "The message's content is no longer held: open the folder again");
    EXPECT_EQ(body(-1), body(3));

    // a few newer runs later the shelf is gone
    open_shelf("extract_newer_1");
    open_shelf("extract_newer_2");
    EXPECT_EQ(body(0), body(3));
}

TEST(Relays, AListenerOfWholeItemsStillGetsThemBesideTheHeads) {
    FakeApp app;
    {
        ListeningPage page({"extract-item-head", "extract-item"});
        PipeRelay relay([&](platform::LineReader reader) { return relay_extract_output(&app, std::move(reader), "extract_both"); });
        relay.write("ITEM:{\"Body\":\"b\",\"Id\":\"m1\"}\n");
        relay.close();
    }
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["item"], (Json{{"Id", "m1"}}));
    EXPECT_EQ(events[1].name, "extract-item");
    EXPECT_EQ(events[1].payload, (Json{{"extractionId", "extract_both"}, {"item", {{"Body", "b"}, {"Id", "m1"}}}}));
}

}  // namespace
}  // namespace tessaline::engine_runs
