/*
 * Tests PeriodicTimer against a ManualClock whose time moves only through `advance`, with
 * `io.poll` resuming tasks the clock has woken. The first tick comes at once. Later ticks stay on
 * a fixed grid from the start, and overdue ones are delivered back to back. A final test sleeps on
 * the real system clock.
 */
#include "runtime/clock.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessaline::runtime {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ticks of a 10 s timer, as offsets from the clock's start, noted with the clock's time.
struct Ticks {
    // `due` holds the instant each tick was scheduled for and `seen` the clock time when the task
    // resumed, both measured from the clock's start.
    std::vector<std::chrono::nanoseconds> due, seen;
};

// Loops forever, leaving the task suspended in `tick` when the test ends.
Task<void> timer_task(ManualClock& clock, Ticks& ticks) {
    Instant start = clock.now();
    PeriodicTimer timer(clock, 10s);
    for (;;) {
        Instant due = co_await timer.tick();
        ticks.due.push_back(due - start);
        ticks.seen.push_back(clock.now() - start);
    }
}

TEST(PeriodicTimer, FirstTickIsImmediateThenOneEachPeriod) {
    asio::io_context io;
    ManualClock clock;
    Ticks ticks;
    asio::co_spawn(io, timer_task(clock, ticks), asio::detached);
    io.poll();
    ASSERT_EQ(ticks.due.size(), 1u);
    EXPECT_EQ(ticks.due[0], 0s);
    // One millisecond short of the 10 s period, so no second tick yet.
    clock.advance(9999ms);
    io.poll();
    EXPECT_EQ(ticks.due.size(), 1u);
    clock.advance(1ms);
    io.poll();
    ASSERT_EQ(ticks.due.size(), 2u);
    EXPECT_EQ(ticks.due[1], 10s);
    // The task is again waiting on the clock for the 20 s tick.
    EXPECT_EQ(clock.sleepers(), 1u);
}

TEST(PeriodicTimer, OverdueTicksComeBackToBackOnTheirSchedule) {
    asio::io_context io;
    ManualClock clock;
    Ticks ticks;
    asio::co_spawn(io, timer_task(clock, ticks), asio::detached);
    io.poll();
    // At 35 s the ticks due at 10, 20 and 30 s are all overdue. They arrive in one poll, each
    // reporting its scheduled time while the clock reads 35 s.
    clock.advance(35s);  // the task was held up
    io.poll();
    ASSERT_EQ(ticks.due.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ticks.due[i], 10s * i);
    EXPECT_EQ(ticks.seen[1], 35s);
    EXPECT_EQ(ticks.seen[3], 35s);
    clock.advance(5s);  // back on schedule: the next tick is at 40 s, not 45 s
    io.poll();
    ASSERT_EQ(ticks.due.size(), 5u);
    EXPECT_EQ(ticks.due[4], 40s);
}

// With a real clock `run` blocks until the sleeper finishes; the elapsed time must be at least the
// 20 ms asked for.
TEST(SystemClock, SleepsUntilTheDeadline) {
    asio::io_context io;
    Clock& clock = system_clock();
    Instant start = clock.now();
    bool woke = false;
    auto sleeper = [](Clock& clock, Instant deadline, bool& woke) -> Task<void> {
        co_await clock.sleep_until(deadline);
        woke = true;
    };
    asio::co_spawn(io, sleeper(clock, start + 20ms, woke), asio::detached);
    io.run();
    EXPECT_TRUE(woke);
    EXPECT_GE(clock.now() - start, 20ms);
}

}  // namespace
}  // namespace tessaline::runtime
