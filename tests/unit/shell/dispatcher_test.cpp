/*
 * Tests how a command call reaches its handler and how its outcome is settled on a
 * RecordingResponder, whose text begins with "ok:" or "err:". Each test builds a CommandCall with
 * make_call and passes it to dispatch_command, which looks the row up by name, or to dispatch_row
 * with a row built on the spot. Rows run in one of three modes. Main calls are settled before
 * dispatch returns, Async calls settle when their coroutine task ends, and Ordered calls run one
 * at a time in their lane's call order. The responder is shared so the test can still read it
 * after the dispatcher has taken the call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "recording_responder.hpp"
#include "shell/dispatcher.hpp"

namespace tessaline::shell {
namespace {

using commands::Arg;
using commands::Invocation;
using commands::Reply;

using testing::RecordingResponder;

// Moves args and responder into the call; the caller keeps its own pointer to the same responder
// to read the outcome later.
framework::CommandCall make_call(const std::string& name, Json args, std::shared_ptr<RecordingResponder> responder) {
    framework::CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.responder = std::move(responder);
    return call;
}

TEST(Dispatcher, GreetAnswersAtOnce) {
    auto responder = std::make_shared<RecordingResponder>();
    // True means the name matched a command; the call is then settled, by a reply or a rejection.
    ASSERT_TRUE(dispatch_command(make_call("greet", {{"name", "Ada"}}, responder)));
    // A main-thread command is settled before dispatch returns.
    ASSERT_EQ(responder->settlements(), 1);
    // wait gives an optional text; it is dereferenced because the call is already settled.
    std::string reply = *responder->wait();
    // rfind with position 0 is a prefix check, so only the start of the greeting is pinned.
    EXPECT_EQ(reply.rfind("ok:\"Hello, Ada! ", 0), 0u) << reply;
}

TEST(Dispatcher, NamesAreExactAndCaseSensitive) {
    auto responder = std::make_shared<RecordingResponder>();
    // Names are compared exactly: a capital letter or a trailing space both make an unknown
    // command, which returns false and never settles the responder.
    EXPECT_FALSE(dispatch_command(make_call("Greet", {{"name", "Ada"}}, responder)));
    EXPECT_FALSE(dispatch_command(make_call("greet ", {{"name", "Ada"}}, responder)));
    EXPECT_EQ(responder->settlements(), 0);
}

TEST(Dispatcher, ArgumentErrorRejectsBeforeTheHandlerRuns) {
    auto responder = std::make_shared<RecordingResponder>();
    // The name is known, so dispatch returns true even though the required key is missing; the
    // rejection text names the key and the command.
    ASSERT_TRUE(dispatch_command(make_call("greet", Json::object(), responder)));
    EXPECT_EQ(*responder->wait(), "err:invalid args `name` for command `greet`: command greet missing required key name");
}

TEST(Dispatcher, HandlerValueResolvesEvenWhenItCarriesAnError) {
    bool ran = false;
    // Fields in order: name, mode, declared arguments, and the synchronous handler.
    CommandRow row{"probe", Mode::Main, {{"x", Arg::I32}}, [&](const Invocation&) -> Result<Reply> {
                       ran = true;
                       return Reply(Json{{"error", "engine failed"}});
                   }};
    auto responder = std::make_shared<RecordingResponder>();
    // 2.5 is not an I32, so argument checking rejects the call and the handler never runs.
    dispatch_row(row, make_call("probe", {{"x", 2.5}}, responder));
    EXPECT_FALSE(ran);
    EXPECT_EQ(responder->wait()->rfind("err:invalid args `x`", 0), 0u);

    auto second = std::make_shared<RecordingResponder>();
    // 2 passes the I32 check; the handler's Reply holds an "error" key, but that is only data, so
    // the call still resolves with "ok:".
    dispatch_row(row, make_call("probe", {{"x", 2}}, second));
    EXPECT_TRUE(ran);
    EXPECT_EQ(*second->wait(), R"(ok:{"error":"engine failed"})");
}

TEST(Dispatcher, ReplyKeepsInvalidTextReadable) {
    CommandRow row{"probe", Mode::Main, {}, [](const Invocation&) -> Result<Reply> { return Reply(Json(std::string("bad \xff byte"))); }};
    auto responder = std::make_shared<RecordingResponder>();
    dispatch_row(row, make_call("probe", Json::object(), responder));
    EXPECT_EQ(*responder->wait(), "ok:\"bad \xEF\xBF\xBD byte\"");
}

// Waits on a steady timer bound to the coroutine's own executor, so the delay suspends the task
// instead of blocking a thread.
runtime::Task<Result<Reply>> delayed(long long ms, std::string text) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Reply(Json(text));
}

TEST(Dispatcher, AsyncCallsSettleWhenTheirTasksEndInAnyOrder) {
    // Async rows leave the synchronous handler empty and put the task factory in the fifth field.
    CommandRow slow{"slow", Mode::Async, {}, {}, [](Invocation) { return delayed(300, "slow"); }};
    CommandRow fast{"fast", Mode::Async, {}, {}, [](Invocation) { return delayed(1, "fast"); }};
    auto first = std::make_shared<RecordingResponder>();
    auto second = std::make_shared<RecordingResponder>();
    dispatch_row(slow, make_call("slow", Json::object(), first));
    dispatch_row(fast, make_call("fast", Json::object(), second));
    // fast needs 1 ms and slow 300 ms, so the second call settles first, although it was
    // dispatched later.
    EXPECT_EQ(*second->wait(), "ok:\"fast\"");
    // A zero-length wait finds slow still unsettled when fast has already answered.
    EXPECT_FALSE(first->wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(*first->wait(), "ok:\"slow\"");
}

TEST(Dispatcher, AsyncArgumentErrorRejectsFromTheTask) {
    bool ran = false;
    // The declared key is Text; the call passes the integer 5, so the task rejects it before this
    // body runs.
    CommandRow row{"job", Mode::Async, {{"conversionId", Arg::Text}}, {}, [&](Invocation) -> runtime::Task<Result<Reply>> {
                       ran = true;
                       co_return Reply::null();
                   }};
    auto responder = std::make_shared<RecordingResponder>();
    dispatch_row(row, make_call("job", {{"conversionId", 5}}, responder));
    EXPECT_EQ(*responder->wait(), "err:invalid args `conversionId` for command `job`: invalid type: integer `5`, expected a string");
    EXPECT_FALSE(ran);
}

// Four calls, tagged a to d, go to one Ordered row: trace proves call order and overlap proves
// one-at-a-time.
TEST(Dispatcher, OrderedCommandsRunOneAtATimeInCallOrder) {
    std::mutex mutex;
    std::string trace;
    int running = 0, overlap = 0;
    CommandRow row{"query", Mode::Ordered, {{"tag", Arg::Text}}, [&](const Invocation& in) -> Result<Reply> {
                       {
                           std::lock_guard lock(mutex);
                           // running is counted under the mutex, so any second handler entering
                           // before the first leaves would raise overlap.
                           if (++running > 1) ++overlap;
                           trace += in.text("tag");
                       }
                       // The sleep is outside the lock, so handlers running side by side could
                       // overlap; overlap staying 0 shows the lane serialises them.
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       std::lock_guard lock(mutex);
                       --running;
                       return Reply::null();
                   }};
    std::vector<std::shared_ptr<RecordingResponder>> responders;
    for (const char* tag : {"a", "b", "c", "d"}) {
        responders.push_back(std::make_shared<RecordingResponder>());
        dispatch_row(row, make_call("query", {{"tag", tag}}, responders.back()));
    }
    // Waiting on every responder first makes sure all four handlers finished before trace and
    // overlap are read.
    for (auto& r : responders) EXPECT_EQ(*r->wait(), "ok:null");
    EXPECT_EQ(trace, "abcd");
    EXPECT_EQ(overlap, 0);
}

// A handler's exception is the call's rejection, in every mode, and the mode's thread goes on.
TEST(Dispatcher, AThrowingHandlerRejectsItsCallInEveryMode) {
    // The synchronous form throws at once, inside the dispatcher's call to the handler.
    auto throws = [](const Invocation&) -> Result<Reply> { throw std::runtime_error("disk on fire"); };
    // The async form throws only after sleep_ms has suspended the task, so the exception comes out
    // of a resumed coroutine.
    auto throws_later = [](Invocation) -> runtime::Task<Result<Reply>> {
        co_await runtime::sleep_ms(1);
        throw std::runtime_error("disk on fire");
    };
    // A row that reads a key it does not declare: a programmer error, still a settled call.
    auto misreads = [](const Invocation& in) -> Result<Reply> { return Reply(Json(in.text("undeclared"))); };
    // Rows use five fields (name, mode, arguments, synchronous handler, task factory); each mode
    // gets one throwing row.
    const CommandRow rows[] = {
        {"main_job", Mode::Main, {}, throws, {}},
        {"ordered_job", Mode::Ordered, {}, throws, {}},
        {"async_job", Mode::Async, {}, {}, throws_later},
        {"misread_job", Mode::Ordered, {}, misreads, {}},
    };
    for (const CommandRow& row : rows) {
        auto responder = std::make_shared<RecordingResponder>();
        dispatch_row(row, make_call(row.name, Json::object(), responder));
        auto outcome = responder->wait();
        ASSERT_TRUE(outcome) << row.name;
        // Every rejection starts with "err:Command <name> failed: ", followed by the exception's
        // message.
        EXPECT_EQ(outcome->rfind(std::string("err:Command ") + row.name + " failed: ", 0), 0u) << *outcome;
        // misread_job fails inside Invocation::text on an undeclared key, not with "disk on fire",
        // so only its prefix is checked.
        if (row.name != std::string("misread_job")) EXPECT_TRUE(outcome->ends_with("disk on fire")) << *outcome;
    }
    // The row outlives the call: an ordered job refers to it (real rows are static).
    const CommandRow next{"next", Mode::Ordered, {}, [](const Invocation&) { return Reply(Json("alive")); }};
    auto after = std::make_shared<RecordingResponder>();
    dispatch_row(next, make_call("next", Json::object(), after));
    EXPECT_EQ(*after->wait(), "ok:\"alive\"");
}

TEST(Dispatcher, TheCommandThreadSurvivesAJobThatEscapes) {
    ::testing::internal::CaptureStderr();
    // A bare job posted to the Scan lane, outside any call, so its exception reaches no responder.
    // LanesDoNotWaitForEachOther shows that default-lane rows queue in Scan, so "next" runs on
    // this same thread.
    runtime::run_ordered(static_cast<std::size_t>(Lane::Scan), [] { throw std::runtime_error("escaped"); });
    const CommandRow next{"next", Mode::Ordered, {}, [](const Invocation&) { return Reply(Json("alive")); }};
    auto responder = std::make_shared<RecordingResponder>();
    dispatch_row(next, make_call("next", Json::object(), responder));
    EXPECT_EQ(*responder->wait(), "ok:\"alive\"");
    // The escaped exception's message is written to stderr instead of ending the lane's thread.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("escaped"), std::string::npos);
}

// A call stuck in one lane holds up only its own lane.
TEST(Dispatcher, LanesDoNotWaitForEachOther) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Holds its lane until release is set under the mutex, while the other lanes are observed.
    CommandRow stuck{"stuck", Mode::Ordered, {}, [&](const Invocation&) -> Result<Reply> {
                         std::unique_lock lock(mutex);
                         cv.wait(lock, [&] { return release; });
                         return Reply(Json("late"));
                     }};
    // The seventh field puts quick in the Store lane, apart from stuck's default lane.
    CommandRow quick{"quick", Mode::Ordered, {}, [](const Invocation&) { return Reply(Json("now")); }, {}, Lane::Store};
    auto first = std::make_shared<RecordingResponder>();
    auto queued = std::make_shared<RecordingResponder>();
    auto other = std::make_shared<RecordingResponder>();
    dispatch_row(stuck, make_call("stuck", Json::object(), first));
    // A copy of quick moved into the Scan lane, where it must queue behind stuck.
    CommandRow behind = quick;
    behind.lane = Lane::Scan;
    dispatch_row(behind, make_call("quick", Json::object(), queued));
    dispatch_row(quick, make_call("quick", Json::object(), other));
    // The Store call answers while Scan is still blocked.
    EXPECT_EQ(*other->wait(), "ok:\"now\"");
    // The Scan copy stays unsettled for 100 ms, because it waits behind stuck in call order.
    EXPECT_FALSE(queued->wait(std::chrono::milliseconds(100))) << "a lane keeps its call order";
    {
        // release is set under the mutex that the waiting handler's predicate reads, so the wakeup
        // cannot be missed.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // stuck answers first, then the call queued behind it.
    EXPECT_EQ(*first->wait(), "ok:\"late\"");
    EXPECT_EQ(*queued->wait(), "ok:\"now\"");
}

}  // namespace
}  // namespace tessaline::shell
