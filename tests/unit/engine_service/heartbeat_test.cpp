/*
 * Drives the health monitor and the pinger on a manual clock, and polls the io_context after each
 * clock step so that every coroutine made ready runs at once. The monitor checks every 5 s whether
 * the shared heartbeat instant is younger than 30 s, sets the shared healthy flag and warns when
 * it is not. The pinger queues a ping into a channel at start and every 10 s. On destruction both
 * rigs set the retired flag and advance the clock by one period, so the detached coroutines wake,
 * see the flag and return.
 */
#include "engine_service/heartbeat.hpp"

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

struct MonitorRig {
    CapturedLines lines;
    asio::io_context io;
    runtime::ManualClock clock;
    // The heartbeat starts at the rig's creation time, so with no beat the warning age is measured
    // from zero.
    HeartbeatPtr heartbeat = std::make_shared<Heartbeat>(clock.now());
    std::shared_ptr<std::atomic<bool>> healthy = std::make_shared<std::atomic<bool>>(true);
    RetiredFlag retired = std::make_shared<std::atomic<bool>>(false);

    MonitorRig() {
        asio::co_spawn(io, monitor_service_health(heartbeat, healthy, clock, retired), asio::detached);
        // This first poll lets the monitor reach its first sleep; until it does, advancing the
        // clock wakes nothing.
        io.poll();
    }
    ~MonitorRig() {
        retired->store(true);
        // 5 s is one check period, enough to wake a sleeping monitor so it sees retired and ends
        // before io is destroyed.
        clock.advance(5s);
        io.poll();
    }
    void advance(std::chrono::nanoseconds step) {
        clock.advance(step);
        io.poll();
    }
    void beat() {
        asio::co_spawn(
            io,
            [](HeartbeatPtr heartbeat, runtime::Instant now) -> runtime::Task<void> { *co_await heartbeat->lock() = now; }(heartbeat, clock.now()),
            asio::detached);
        io.poll();
    }
};

TEST(HealthMonitor, AHeartbeatYoungerThanThirtySecondsIsHealthy) {
    MonitorRig rig;
    rig.advance(100ms);
    rig.beat();  // heartbeat at 0.1 s; checks at 5, 10, ... 30 s
    rig.advance(29900ms);
    EXPECT_TRUE(rig.healthy->load());  // 29.9 s old at the check of 30 s
    EXPECT_TRUE(rig.lines.lines().empty());
    // At the 35 s check the beat from 0.1 s is 34.9 s old, so the flag drops and one warning
    // carries that age.
    rig.advance(5s);
    EXPECT_FALSE(rig.healthy->load());
    EXPECT_THAT(rig.lines.lines(), ElementsAre("WARNING: Backend service appears unhealthy (no heartbeat for 34.9s)"));
    // A fresh beat restores health at the next check without another line, so recovery prints
    // nothing.
    rig.beat();
    rig.advance(5s);
    EXPECT_TRUE(rig.healthy->load());
    EXPECT_EQ(rig.lines.lines().size(), 1u);
}

TEST(HealthMonitor, ThirtySecondsExactlyIsUnhealthyAndWarnsEveryCheck) {
    MonitorRig rig;
    // Five checks reach 25 s with only the start-time heartbeat, which is still young enough.
    for (int check = 0; check < 5; ++check) rig.advance(5s);
    EXPECT_TRUE(rig.healthy->load());
    EXPECT_TRUE(rig.lines.lines().empty());
    // At 30 s the age equals the limit exactly and already counts as unhealthy, so the limit is
    // exclusive.
    rig.advance(5s);
    EXPECT_FALSE(rig.healthy->load());
    // Every further check warns again with the growing age; nothing holds back repeated warnings.
    rig.advance(5s);
    rig.advance(5s);
    EXPECT_THAT(rig.lines.lines(), ElementsAre("WARNING: Backend service appears unhealthy (no heartbeat for 30s)",
                                               "WARNING: Backend service appears unhealthy (no heartbeat for 35s)",
                                               "WARNING: Backend service appears unhealthy (no heartbeat for 40s)"));
}

TEST(HealthMonitor, ARetiredMonitorStopsWarning) {
    MonitorRig rig;
    rig.retired->store(true);
    // One 60 s jump wakes the monitor once. It sees retired, ends without a warning and leaves no
    // sleeper on the clock.
    rig.advance(60s);
    EXPECT_TRUE(rig.lines.lines().empty());
    EXPECT_EQ(rig.clock.sleepers(), 0u);
}

// The receiver sits in an optional so a test can check that every sender is gone after the pinger
// ends.
struct PingerRig {
    asio::io_context io;
    runtime::ManualClock clock;
    RetiredFlag retired = std::make_shared<std::atomic<bool>>(false);
    std::optional<RequestReceiver> receiver;

    PingerRig() {
        auto [tx, rx] = runtime::make_channel<QueuedServiceRequest>();
        receiver.emplace(std::move(rx));
        asio::co_spawn(io, send_service_pings(std::move(tx), clock, retired), asio::detached);
        // This poll runs the pinger up to its first wait, and the first ping has already been
        // queued by then.
        io.poll();
    }
    ~PingerRig() {
        retired->store(true);
        // 10 s is one ping period, so the sleeping pinger wakes and finds retired set.
        clock.advance(10s);
        io.poll();
    }
    std::vector<QueuedServiceRequest> queued() {
        std::vector<QueuedServiceRequest> all;
        while (auto entry = receiver->try_receive()) all.push_back(std::move(*entry));
        return all;
    }
};

TEST(Pinger, QueuesAPingAtOnceAndEveryTenSeconds) {
    PingerRig rig;
    auto first = rig.queued();
    ASSERT_EQ(first.size(), 1u);
    // A ping carries priority 10 both on the queue entry and on the request. Its id is ping_
    // followed by the wall clock in nanoseconds.
    EXPECT_EQ(first[0].request.command, "ping");
    EXPECT_EQ(first[0].priority, 10);
    EXPECT_EQ(first[0].request.priority, 10);
    EXPECT_TRUE(first[0].responder.is_closed());  // nobody waits for a ping
    EXPECT_EQ(first[0].request.id,
              "ping_" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(rig.clock.wall_now().time_since_epoch()).count()));
    // Nine seconds is short of the period; the second ping appears only at 10 s.
    rig.clock.advance(9s);
    rig.io.poll();
    EXPECT_TRUE(rig.queued().empty());
    rig.clock.advance(1s);
    rig.io.poll();
    EXPECT_EQ(rig.queued().size(), 1u);
}

TEST(Pinger, AStallOfThirtyFiveSecondsGivesTheOverduePingsBackToBack) {
    PingerRig rig;
    rig.queued();
    // The ticks keep a fixed grid from the start. After a 35 s stall all the missed ticks fire
    // back to back, and the next one still falls at 40 s rather than 45 s.
    rig.clock.advance(35s);
    rig.io.poll();
    auto burst = rig.queued();
    EXPECT_EQ(burst.size(), 3u);  // the ticks of 10, 20 and 30 s
    rig.clock.advance(5s);
    rig.io.poll();
    EXPECT_EQ(rig.queued().size(), 1u);  // 40 s: back on schedule
}

TEST(Pinger, ARetiredPingerEndsAndLetsTheChannelClose) {
    PingerRig rig;
    rig.queued();
    rig.retired->store(true);
    rig.clock.advance(10s);
    rig.io.poll();
    EXPECT_TRUE(rig.queued().empty());
    // senders_gone shows that the pinger dropped its sender when it returned.
    EXPECT_TRUE(rig.receiver->senders_gone());
}

}  // namespace
}  // namespace tessaline::engine_service
