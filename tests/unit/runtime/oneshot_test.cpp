/*
 * Tests the single-value oneshot channel. A receiver gets a value sent before or after it started
 * waiting. Each side sees the other dropped: the receiver as a nullopt result, the sender as
 * `is_closed` and a send that returns false.
 */
#include "runtime/oneshot.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessaline::runtime {
namespace {
namespace asio = boost::asio;

// `done` tells a receive that finished with nullopt apart from one still waiting.
struct Outcome {
    bool done = false;
    std::optional<std::string> value;
};

// The task captures `rx` and `out` by reference, so both must outlive the polls that run it.
void receive_into(asio::io_context& io, OneshotReceiver<std::string>& rx, Outcome& out) {
    asio::co_spawn(
        io,
        [&rx, &out]() -> Task<void> {
            out.value = co_await rx.receive();
            out.done = true;
        },
        asio::detached);
}

TEST(Oneshot, AWaitingReceiverGetsTheValue) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    Outcome out;
    receive_into(io, rx, out);
    io.poll();
    EXPECT_FALSE(out.done);
    // Send returns true while the receiver exists, even before the waiting task resumes.
    EXPECT_TRUE(tx.send("data"));
    io.poll();
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.value, "data");
}

TEST(Oneshot, AValueSentBeforeTheReceiveIsKept) {
    asio::io_context io;
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    Outcome out;
    receive_into(io, rx, out);
    io.poll();
    EXPECT_EQ(out.value, "early");
}

TEST(Oneshot, TheReceiverSeesTheSenderDropped) {
    // Covers both orders: the receiver already waiting when the sender drops, and a receive
    // started after the drop. Each must finish with nullopt.
    for (bool wait_first : {true, false}) {
        asio::io_context io;
        auto [tx, rx] = make_oneshot<std::string>();
        Outcome out;
        if (wait_first) {
            receive_into(io, rx, out);
            io.poll();
        }
        { auto gone = std::move(tx); }
        if (!wait_first) receive_into(io, rx, out);
        io.poll();
        EXPECT_TRUE(out.done) << wait_first;
        EXPECT_FALSE(out.value) << wait_first;
    }
}

TEST(Oneshot, TheSenderSeesTheReceiverDropped) {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // With the receiver gone, send reports failure.
    EXPECT_FALSE(tx.send("lost"));
}

}  // namespace
}  // namespace tessaline::runtime
