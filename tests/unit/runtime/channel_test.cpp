/*
 * Tests the multi-sender channel. Values arrive in send order and are drained before a receive
 * yields nullopt, which happens only once every sender copy is destroyed. Senders on several
 * threads lose nothing. Dropping the receiver closes the channel, destroys what was queued and
 * makes send hand its value back. `try_receive` takes only what is already queued.
 */
#include "runtime/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"

namespace tessaline::runtime {
namespace {
namespace asio = boost::asio;
using ::testing::ElementsAre;

// The receiver asks for four values but only three are sent, so the fourth receive can only end
// with nullopt once all senders are gone.
TEST(Channel, KeepsOrderAndDrainsBeforeTheEnd) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::vector<std::optional<int>> got;
    asio::co_spawn(
        io,
        [&rx, &got]() -> Task<void> {
            for (int i = 0; i < 4; ++i) got.push_back(co_await rx.receive());
        },
        asio::detached);
    // `poll` runs ready handlers without blocking, so the task starts and suspends in its first
    // receive on the empty queue.
    io.poll();
    EXPECT_TRUE(got.empty());  // waits while nothing is queued

    // Copying `tx` makes a second sender, and the channel ends only when both copies are
    // destroyed.
    auto second = tx;
    // Send returns an empty optional when the value was queued; a returned value means the channel
    // was closed (see the dropped-receiver test).
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(second.send(2));
    EXPECT_FALSE(tx.send(3));
    io.poll();
    { auto gone = std::move(tx); }
    io.poll();
    EXPECT_EQ(got.size(), 3u);  // one sender still lives
    { auto gone = std::move(second); }
    io.poll();
    EXPECT_THAT(got, ElementsAre(1, 2, 3, std::nullopt));
}

// Each producer thread owns its own sender copy, and `tx` is dropped before receiving. That leaves
// only the thread copies holding the channel open.
TEST(Channel, ManyThreadsSendingLoseNothing) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([sender = tx, p]() mutable {
            for (int i = 0; i < 1000; ++i) sender.send(p * 1000 + i);
        });
    }
    { auto gone = std::move(tx); }
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            while (auto value = co_await rx.receive()) got.push_back(*value);
        },
        asio::detached);
    // Joining first means all 4000 values are queued and every thread's sender copy is gone. The
    // loop therefore ends on nullopt and `run` returns.
    for (auto& producer : producers) producer.join();
    io.run();
    ASSERT_EQ(got.size(), 4000u);
    // Each producer's values arrive in the order it sent them.
    std::vector<int> last(4, -1);
    // Producer p sends p * 1000 + i, so for example 2017 is producer 2's item 17. It must exceed
    // the last index seen from producer 2, and `last` starts at -1 so index 0 passes.
    for (int value : got) {
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
}

TEST(Channel, ADroppedReceiverGivesTheValueBackAndDropsWhatWasQueued) {
    // Queuing oneshot senders makes the queue's fate visible: destroying a queued OneshotSender
    // settles its receiver.
    auto [tx, rx] = make_channel<OneshotSender<int>>();
    auto [queued_tx, queued_rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.send(std::move(queued_tx)));
    EXPECT_FALSE(queued_rx.is_settled());
    { auto gone = std::move(rx); }
    // Dropping the only receiver closes the channel for the remaining sender.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(queued_rx.is_settled());  // its sender was dropped with the queue

    auto [late_tx, late_rx] = make_oneshot<int>();
    // On a closed channel the value comes back inside the optional, and the returned oneshot
    // sender is still usable.
    auto back = tx.send(std::move(late_tx));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->send(5));
    EXPECT_EQ(late_rx.try_receive(), 5);
}

TEST(Channel, TryReceiveTakesOnlyWhatIsQueued) {
    auto [tx, rx] = make_channel<std::string>();
    // An empty queue gives an empty result at once rather than waiting.
    EXPECT_FALSE(rx.try_receive());
    tx.send("a");
    tx.send("b");
    EXPECT_EQ(rx.try_receive(), "a");
    EXPECT_EQ(rx.try_receive(), "b");
    EXPECT_FALSE(rx.try_receive());
    // `senders_gone` stays false while `tx` lives, even with the queue drained.
    EXPECT_FALSE(rx.senders_gone());
}

}  // namespace
}  // namespace tessaline::runtime
