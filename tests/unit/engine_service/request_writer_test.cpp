/*
 * Tests the coroutine that drains queued requests into the engine's stdin on a 10 ms tick. Each
 * tick takes at most ten requests, highest priority first and equal priorities in arrival order.
 * For each request but a ping it registers the responder in the shared pending map under its id,
 * then writes one compact JSON line. After exit is written every other request is refused with a
 * fixed error. A failed write or serialisation settles the waiter with an error, and setting the
 * retired flag ends the task and closes the channel.
 */
#include "engine_service/request_writer.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_test_support.hpp"

namespace tessaline::engine_service {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CapturedLines;
using ::testing::ElementsAre;
using testing::Pipe;
using testing::split_lines;

struct WriterRig {
    asio::io_context io;
    runtime::ManualClock clock;
    Pipe pipe;
    PendingRequestsPtr pending = std::make_shared<PendingRequests>();
    RetiredFlag retired = std::make_shared<std::atomic<bool>>(false);
    std::optional<RequestSender> sender;

    WriterRig() {
        auto [tx, rx] = runtime::make_channel<QueuedServiceRequest>();
        sender.emplace(std::move(tx));
        // The writer owns the pipe's write end, so drain returns exactly what it wrote.
        asio::co_spawn(io, write_service_requests(asio::posix::stream_descriptor(io, pipe.take_write()), std::move(rx), pending, clock, retired),
                       asio::detached);
        io.poll();  // the first tick, with nothing queued
    }
    ~WriterRig() {
        retired->store(true);
        // 10 ms is one tick, enough to wake the writer so it sees retired and returns.
        clock.advance(10ms);
        io.poll();
    }

    // Sets the same priority on the request and on the queue entry, and stamps the entry with the
    // current clock instant.
    runtime::OneshotReceiver<ServiceOutcome> send(const std::string& id, const std::string& command, std::uint8_t priority) {
        auto [responder, waiter] = runtime::make_oneshot<ServiceOutcome>();
        sender->send(QueuedServiceRequest{ServiceRequest{id, command, Json::object(), priority}, clock.now(), std::move(responder), priority});
        return std::move(waiter);
    }
    void send_and_drop(const std::string& id, const std::string& command, std::uint8_t priority) {
        // The waiter is dropped at once, for requests whose answer the test ignores.
        auto waiter = send(id, command, priority);
    }
    // The ids written at the next tick.
    std::vector<std::string> tick() {
        clock.advance(10ms);
        io.poll();
        std::vector<std::string> ids;
        // Each written line is parsed back to its id, so the result shows the write order.
        for (const auto& line : split_lines(pipe.drain())) ids.push_back(Json::parse(line)["id"]);
        return ids;
    }
    // Counts the entries under the id in the pending map, read under its lock inside a coroutine.
    std::size_t registered(const std::string& id) {
        std::size_t n = 0;
        asio::co_spawn(
            io,
            [](PendingRequestsPtr pending, std::string id, std::size_t& n) -> runtime::Task<void> {
                auto map = co_await pending->lock();
                n = map->count(id);
            }(pending, id, n),
            asio::detached);
        io.poll();
        return n;
    }
};

TEST(RequestWriter, WritesHighestPriorityFirstAndEqualsInArrivalOrder) {
    WriterRig rig;
    rig.send_and_drop("ping_1", "ping", 10);
    rig.send_and_drop("a", "work", 50);
    rig.send_and_drop("urgent", "work", 255);
    rig.send_and_drop("b", "work", 50);
    rig.send_and_drop("c", "work", 50);
    rig.io.poll();
    EXPECT_TRUE(rig.pipe.drain().empty());  // nothing goes out between ticks
    // The tick writes 255 first, then the three requests at 50 in the order sent, then the ping at
    // 10.
    EXPECT_THAT(rig.tick(), ElementsAre("urgent", "a", "b", "c", "ping_1"));
}

// The engine leaves on "exit": a line after it would meet a closing pipe, and nobody would answer it.
TEST(RequestWriter, NothingIsWrittenAfterExit) {
    WriterRig rig;
    rig.send_and_drop("ping_1", "ping", 10);
    // late has a lower priority than exit, so exit goes out first in the same tick and late is
    // refused rather than written.
    auto queued_with_exit = rig.send("late", "work", 5);
    rig.send_and_drop("exit", "exit", 255);
    EXPECT_THAT(rig.tick(), ElementsAre("exit"));
    rig.send_and_drop("ping_2", "ping", 10);
    auto after_exit = rig.send("later", "work", 5);
    // Requests queued after exit are refused too, so this tick writes nothing.
    EXPECT_TRUE(rig.tick().empty());
    for (auto* waiter : {&queued_with_exit, &after_exit}) {
        auto outcome = waiter->try_receive();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->error(), "The backend service is stopping; the request was not sent");
    }
    // A refused request never enters the pending map.
    EXPECT_EQ(rig.registered("late"), 0u);
}

TEST(RequestWriter, WritesAtMostTenATickAndKeepsTheRestAhead) {
    WriterRig rig;
    for (int i = 0; i < 25; ++i) rig.send_and_drop("r" + std::to_string(i), "work", 5);
    // There are 25 requests at one priority: ten go now and the rest wait in order.
    auto first = rig.tick();
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.front(), "r0");
    rig.send_and_drop("late", "work", 5);    // behind those of its own priority
    rig.send_and_drop("urgent", "work", 9);  // ahead of all of them
    // urgent at 9 leads, then r10 to r18. The third tick writes r19 to r24 and then late, seven
    // lines in all, so held-over requests stay ahead of later ones of their own priority.
    auto second = rig.tick();
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(second[0], "urgent");
    EXPECT_EQ(second[1], "r10");
    auto third = rig.tick();
    EXPECT_EQ(third.size(), 7u);
    EXPECT_EQ(third.back(), "late");
    EXPECT_TRUE(rig.tick().empty());
}

TEST(RequestWriter, LinesAreCompactJsonWithOneLineFeed) {
    WriterRig rig;
    rig.send_and_drop("exit", "exit", 255);
    rig.clock.advance(10ms);
    rig.io.poll();
    // A single line feed ends the line, and the JSON has no spaces.
    EXPECT_EQ(rig.pipe.drain(), "{\"id\":\"exit\",\"command\":\"exit\",\"params\":{},\"priority\":255}\n");
}

TEST(RequestWriter, RegistersEveryRequestButPingBeforeWritingIt) {
    WriterRig rig;
    auto exit_waiter = rig.send("exit", "exit", 255);
    auto ping_waiter = rig.send("ping_7", "ping", 10);
    rig.tick();
    // exit is registered before it is written. The ping is written without being registered, and
    // dropping its responder settles its waiter closed.
    EXPECT_EQ(rig.registered("exit"), 1u);
    EXPECT_EQ(rig.registered("ping_7"), 0u);
    EXPECT_TRUE(ping_waiter.is_settled());  // its responder was dropped unused
    EXPECT_FALSE(exit_waiter.is_settled());
}

TEST(RequestWriter, ASecondRequestWithTheSameIdReplacesTheFirstWaiter) {
    WriterRig rig;
    auto first = rig.send("job", "work", 1);
    auto second = rig.send("job", "work", 1);
    // Registering the second responder under job replaces the first one. Dropping the first
    // responder closes the first waiter with no value.
    rig.tick();
    EXPECT_TRUE(first.is_settled());
    EXPECT_FALSE(first.try_receive());  // closed without a value
    EXPECT_FALSE(second.is_settled());
}

TEST(RequestWriter, AFailedWriteIsReportedToTheWaiterAndTheWriterGoesOn) {
    std::signal(SIGPIPE, SIG_IGN);  // as the host does at start-up
    CapturedLines lines;
    WriterRig rig;
    // With the read end closed, every write fails with a broken pipe error.
    rig.pipe.close_read();  // the engine is gone
    auto waiter = rig.send("job", "work", 255);
    rig.send_and_drop("ping_1", "ping", 10);
    rig.tick();
    auto outcome = waiter.try_receive();
    ASSERT_TRUE(outcome.has_value());
    // The waiter receives the write error text and job is no longer pending. Each failed write
    // logs one line, the ping's included, which makes two.
    EXPECT_EQ(outcome->error(), "Failed to send request: Broken pipe");
    EXPECT_EQ(rig.registered("job"), 0u);
    EXPECT_EQ(lines.count("Failed to write request: Broken pipe"), 2u);
}

TEST(RequestWriter, AFailedSerialisationIsReportedToTheWaiter) {
    CapturedLines lines;
    WriterRig rig;
    // This id is not valid UTF-8 and cannot be serialised. The waiter's error starts with the
    // fixed prefix, and one such log line is captured.
    auto waiter = rig.send("bad\xff", "work", 1);
    rig.tick();
    auto outcome = waiter.try_receive();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error().rfind("Failed to serialize request: ", 0), 0u);
    EXPECT_EQ(lines.count("Failed to serialize request: "), 1u);
}

TEST(RequestWriter, EndsOnceItsServiceIsRetired) {
    WriterRig rig;
    // The flag is seen at the next tick; the task then returns and drops its receiver.
    rig.retired->store(true);
    rig.tick();
    EXPECT_TRUE(rig.sender->is_closed());  // the receiving end went with the task
}

}  // namespace
}  // namespace tessaline::engine_service
