/*
 * Tests for removing the top-level item list from a folder extraction's reply, and for relaying a
 * large folder's items as events. without_items feeds a reply to ReplyWithoutItems in pieces of a
 * chosen size, so the filter's state must carry across any break. The large test scripts an engine
 * that streams 100000 item lines on standard error and also writes all of them in its final reply.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_runs/extract_folder_run.hpp"
#include "fake_app.hpp"
#include "relayed_items.hpp"
#include "run_task.hpp"
#include "scripted_engine.hpp"

namespace tessaline::engine_runs {
namespace {

using testing::FakeApp;
using testing::run_task;
using testing::ScriptedEngine;

// Feeds the reply in chunks of chunk bytes, the last one possibly shorter, then takes the filtered
// text.
std::string without_items(const std::string& reply, std::size_t chunk) {
    ReplyWithoutItems filter;
    for (std::size_t at = 0; at < reply.size(); at += chunk) filter.feed(std::string_view(reply).substr(at, chunk));
    return filter.text();
}

TEST(ReplyWithoutItems, DropsOnlyTheTopLevelItemListWhereverTheChunksBreak) {
    struct Case {
        const char* name;
        std::string reply;
        std::string want;
    };
    // Only the value of the top-level "Messages" key becomes "[]". The same word as a value,
    // inside an item or under another object is left alone, and brackets or escaped quotes inside
    // strings do not end the list. Text outside the JSON passes through, and white space inside
    // the emptied list is dropped.
    const Case kCases[] = {
        {"the engine's reply",
         R"({"Success":true,"FolderId":"inbox","Messages":[{"Id":"1","Subject":"a"},{"Id":"2"}],"TotalMessages":2,"Errors":[]})"
         "\n",
         R"({"Success":true,"FolderId":"inbox","Messages":[],"TotalMessages":2,"Errors":[]})"
         "\n"},
        {"brackets, quotes and escapes inside the items",
         R"({"Messages":[{"Subject":"] } [ \" \\","Body":"<p>\"x\"</p>]"}],"TotalMessages":1})", R"({"Messages":[],"TotalMessages":1})"},
        {"a folder id that reads Messages", R"({"FolderId":"Messages","Messages":[{"Id":"1"}]})", R"({"FolderId":"Messages","Messages":[]})"},
        {"an item field named Messages stays in its item", R"({"Messages":[{"Messages":[1]}],"Other":{"Messages":[2]}})",
         R"({"Messages":[],"Other":{"Messages":[2]}})"},
        {"a failure without items", R"({"Success":false,"Error":"Folder not found: x"})", R"({"Success":false,"Error":"Folder not found: x"})"},
        {"log lines around the reply", "log [x] \"y\n{\"Messages\":[{\"Id\":\"1\"}]}\nafter", "log [x] \"y\n{\"Messages\":[]}\nafter"},
        {"spaces around the list", R"({"Messages" : [ ],"TotalMessages":0})", R"({"Messages" : [],"TotalMessages":0})"},
    };
    for (const auto& c : kCases) {
        // Chunks of one and three bytes break inside keys, strings and escapes, while 4096 takes
        // most replies whole.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            EXPECT_EQ(without_items(c.reply, chunk), c.want) << c.name << ", chunks of " << chunk;
        }
    }
}

TEST(ExtractFolderRun, RelaysEveryItemOfALargeFolderInOrderAndAnswersWithoutTheSecondCopy) {
    ScriptedEngine engine;
    const int count = 100000;
    std::string steps;
    std::string lines;
    std::string list;
    for (int i = 1; i <= count; ++i) {
        std::string item = "{\"Id\":\"m" + std::to_string(i) + "\",\"Subject\":\"[" + std::to_string(i) + "]\"}";
        lines += "ITEM:" + item + "\n";
        // A progress line follows every 1000th item, so the last one reports 100000.
        if (i % 1000 == 0) lines += "PROGRESS:" + std::to_string(i) + ":100000:Reading\n";
        // the engine writes in chunks that end inside a line
        if (lines.size() > 50000) {
            // Once more than 50000 bytes are waiting, 40001 of them are written, cutting a line
            // short.
            steps += ScriptedEngine::err(lines.substr(0, 40001));
            lines.erase(0, 40001);
        }
        list += (i > 1 ? "," : "") + item;
    }
    steps += ScriptedEngine::err(lines);
    engine.script(steps + ScriptedEngine::out("{\"Success\":true,\"Messages\":[" + list + "],\"TotalMessages\":100000}\n"));
    FakeApp app;
    auto reply = run_task(run_extract_folder("/mail/a.mbox", "inbox", &app));
    ASSERT_TRUE(reply) << reply.error();
    // The reply keeps every other field with the list emptied, and its keys come out in sorted
    // order.
    EXPECT_EQ(reply->text, R"({"Messages":[],"Success":true,"TotalMessages":100000})");
    // Everything was sent before the answer.
    auto events = app.events();
    auto items = testing::relayed_items(events);
    ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Items arrive in the order written, with none lost or repeated across the cut lines.
        ASSERT_EQ(items[i]["Id"], "m" + std::to_string(i + 1)) << "item " << i;
        ASSERT_EQ(items[i]["Subject"], "[" + std::to_string(i + 1) + "]") << "item " << i;
    }
    auto progress = app.events_named("extract-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().payload["current"], count);
}

}  // namespace
}  // namespace tessaline::engine_runs
