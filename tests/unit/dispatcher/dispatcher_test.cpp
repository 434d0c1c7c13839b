/*
 * Checks how command calls are settled once dispatched. Each test builds a CommandCall that
 * carries a RecordingResponder and sends it through dispatch_command, which looks the command up
 * by name, or through dispatch_row, which uses a CommandRow the test builds itself. The test then
 * compares the single text the responder recorded. The responder prefixes each outcome with "ok:"
 * or "err:", keeps only the first outcome, and counts every settlement. Tests block on its
 * condition variable because Async and Ordered rows may settle on another thread after dispatch
 * returns. The cases cover Main rows settling before dispatch returns, exact name matching,
 * argument checks that reject before the handler runs, error-shaped replies that still resolve,
 * invalid text being repaired, async tasks ending out of order, and Ordered rows running one at a
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/dispatcher.hpp"

namespace tessaline::shell {
namespace {

// Records how the call was settled; waits for asynchronous settlements.
class RecordingResponder : public framework::Responder {
public:
    // Both settling paths end in settle, so a test compares one string whichever way the call
    // ended, for example "ok:null" or "err:invalid args ...".
    void resolve(std::string json_text) override { settle("ok:" + json_text); }
    void reject(std::string error_text) override { settle("err:" + error_text); }

    // The predicate covers a settlement that happened before wait was called and also spurious
    // wake-ups. On timeout the result is nullopt. A limit of zero only samples the current state
    // without waiting.
    std::optional<std::string> wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
        return outcome_;
    }
    // The count is read under the lock because settle may run on a dispatcher thread while the
    // test thread reads it.
    int settlements() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    // Every call is counted, but only the first outcome is kept. A second settlement therefore
    // shows up in settlements() without overwriting what the first one recorded.
    void settle(std::string outcome) {
        std::lock_guard lock(mutex_);
        ++count_;
        if (!outcome_) outcome_ = std::move(outcome);
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::string> outcome_;
    // This counts all settlements, including any after the first, so a test can tell "settled
    // once" apart from "settled".
    int count_ = 0;
};

// The test keeps its own shared_ptr to the responder, so it can still read the outcome after the
// call has been moved into the dispatcher.
framework::CommandCall make_call(const std::string& name, Json args, std::shared_ptr<RecordingResponder> responder) {
    framework::CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.responder = std::move(responder);
    return call;
}

TEST(Dispatcher, GreetAnswersAtOnce) {
    auto responder = std::make_shared<RecordingResponder>();
    // dispatch_command returns true only when the name matches a known command. Failures of the
    // call itself go through the responder.
    ASSERT_TRUE(dispatch_command(make_call("greet", {{"name", "Ada"}}, responder)));
    // A main-thread command is settled before dispatch returns.
    ASSERT_EQ(responder->settlements(), 1);
    // The outcome is already present, so wait returns at once instead of blocking.
    std::string reply = *responder->wait();
    // rfind with position 0 acts as a starts-with test. Only the greeting's opening up to the name
    // is fixed.
    EXPECT_EQ(reply.rfind("ok:\"Hello, Ada! ", 0), 0u) << reply;
}

TEST(Dispatcher, NamesAreExactAndCaseSensitive) {
    auto responder = std::make_shared<RecordingResponder>();
    // A different letter case and a trailing blank each fail to match. An unknown name is refused
    // through the return value, and the responder is never touched, as the zero count shows.
    EXPECT_FALSE(dispatch_command(make_call("Greet", {{"name", "Ada"}}, responder)));
    EXPECT_FALSE(dispatch_command(make_call("greet ", {{"name", "Ada"}}, responder)));
    EXPECT_EQ(responder->settlements(), 0);
}

TEST(Dispatcher, ArgumentErrorRejectsBeforeTheHandlerRuns) {
    auto responder = std::make_shared<RecordingResponder>();
    // The command exists, so dispatch still returns true. The missing required key is reported
    // through the responder, and the message names both the argument and the command.
    ASSERT_TRUE(dispatch_command(make_call("greet", Json::object(), responder)));
    EXPECT_EQ(*responder->wait(), "err:invalid args `name` for command `greet`: command greet missing required key name");
}

TEST(Dispatcher, HandlerValueResolvesEvenWhenItCarriesAnError) {
    bool ran = false;
    // A Main row with one I32 argument "x". The handler records whether it ran and returns a reply
    // whose JSON only looks like an error.
    CommandRow row{"probe", Mode::Main, {{"x", Arg::I32}}, [&](const Invocation&) -> Result<Reply> {
                       ran = true;
                       return Reply(Json{{"error", "engine failed"}});
                   }};
    auto responder = std::make_shared<RecordingResponder>();
    // 2.5 is not an I32, so the row rejects the call during the argument check, before the handler
    // is called.
    dispatch_row(row, make_call("probe", {{"x", 2.5}}, responder));
    EXPECT_FALSE(ran);
    EXPECT_EQ(responder->wait()->rfind("err:invalid args `x`", 0), 0u);

    auto second = std::make_shared<RecordingResponder>();
    // With a whole number the handler runs. Its reply resolves even though it holds an "error"
    // key, because only the Result decides between resolving and rejecting.
    dispatch_row(row, make_call("probe", {{"x", 2}}, second));
    EXPECT_TRUE(ran);
    EXPECT_EQ(*second->wait(), R"(ok:{"error":"engine failed"})");
}

TEST(Dispatcher, ReplyKeepsInvalidTextReadable) {
    CommandRow row{"probe", Mode::Main, {}, [](const Invocation&) -> Result<Reply> {
                       // The byte \xff cannot stand in UTF-8. The expected reply carries the three
                       // bytes EF BF BD in its place, so the JSON text stays readable.
                       return Reply(Json(std::string("bad \xff byte")));
                   }};
    auto responder = std::make_shared<RecordingResponder>();
    dispatch_row(row, make_call("probe", Json::object(), responder));
    EXPECT_EQ(*responder->wait(), "ok:\"bad \xEF\xBF\xBD byte\"");
}

// Waits on a steady_timer bound to the coroutine's own executor, then returns the text as a JSON
// reply. The delay in ms decides which task finishes first.
runtime::Task<Result<Reply>> delayed(long long ms, std::string text) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Reply(Json(text));
}

TEST(Dispatcher, AsyncCallsSettleWhenTheirTasksEndInAnyOrder) {
    // The slow task ends after 300 ms and the fast one after 1 ms, but slow is dispatched first.
    CommandRow slow{"slow", Mode::Async, {}, {}, [](Invocation) { return delayed(300, "slow"); }};
    CommandRow fast{"fast", Mode::Async, {}, {}, [](Invocation) { return delayed(1, "fast"); }};
    auto first = std::make_shared<RecordingResponder>();
    auto second = std::make_shared<RecordingResponder>();
    dispatch_row(slow, make_call("slow", Json::object(), first));
    dispatch_row(fast, make_call("fast", Json::object(), second));
    // The fast call settles first. A zero-limit wait then shows the slow call is still open, which
    // proves calls settle when their tasks end, not in dispatch order.
    EXPECT_EQ(*second->wait(), "ok:\"fast\"");
    EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(*first->wait(), "ok:\"slow\"");
}

TEST(Dispatcher, AsyncArgumentErrorRejectsFromTheTask) {
    bool ran = false;
    CommandRow row{"job", Mode::Async, {{"conversionId", Arg::Text}}, {}, [&](Invocation) -> runtime::Task<Result<Reply>> {
                       ran = true;
                       co_return Reply::null();
                   }};
    auto responder = std::make_shared<RecordingResponder>();
    // An integer is given where Text is expected. For an Async row the rejection comes from the
    // task, so the test waits for it instead of reading it at once.
    dispatch_row(row, make_call("job", {{"conversionId", 5}}, responder));
    EXPECT_EQ(*responder->wait(),
              "err:invalid args `conversionId` for command `job`: invalid type: integer `5`, expected a string");
    EXPECT_FALSE(ran);
}

TEST(Dispatcher, OrderedCommandsRunOneAtATimeInCallOrder) {
    std::mutex mutex;
    std::string trace;
    int running = 0, overlap = 0;
    // running counts the handlers inside the body at the same moment. Any value above 1 marks an
    // overlap. The trace records the order in which handlers started.
    CommandRow row{"query", Mode::Ordered, {{"tag", Arg::Text}}, [&](const Invocation& in) -> Result<Reply> {
                       {
                           std::lock_guard lock(mutex);
                           if (++running > 1) ++overlap;
                           trace += in.text("tag");
                       }
                       // The sleep happens outside the lock, so overlapping runs would have a 20
                       // ms window in which to show up in running.
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       std::lock_guard lock(mutex);
                       --running;
                       return Reply::null();
                   }};
    std::vector<std::shared_ptr<RecordingResponder>> responders;
    // Four calls are dispatched back to back without waiting. "abcd" in the trace proves call
    // order is kept, and an overlap of 0 proves the calls ran one at a time.
    for (const char* tag : {"a", "b", "c", "d"}) {
        responders.push_back(std::make_shared<RecordingResponder>());
        dispatch_row(row, make_call("query", {{"tag", tag}}, responders.back()));
    }
    // All four settlements are awaited before trace and overlap are read, so every handler has
    // already finished.
    for (auto& r : responders) EXPECT_EQ(*r->wait(), "ok:null");
    EXPECT_EQ(trace, "abcd");
    EXPECT_EQ(overlap, 0);
}

}  // namespace
}  // namespace tessaline::shell
