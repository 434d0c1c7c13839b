/*
 * Provides the real clock backed by an Asio steady timer, a process-wide slot that lets a test
 * install another clock, the hand-driven ManualClock and a PeriodicTimer that works over any
 * Clock. ManualClock keeps sleeping tasks in a multimap keyed by deadline, all under its mutex;
 * advance moves both times, takes every sleeper whose deadline has been reached and wakes them
 * once the lock is released. PeriodicTimer reads now() only at construction and then steps its
 * schedule by a fixed period.
 */
#include "runtime/clock.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tessaline::runtime {
namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() override { return std::chrono::system_clock::now(); }
    Task<void> sleep_until(Instant deadline) override {
        // The timer runs on the calling task's own executor, so the task wakes where it runs; a
        // deadline already past completes at once.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// The function-local static is built on first use; it is atomic so the clock can be installed and
// read from different threads without a lock. Null means that no clock is installed.
std::atomic<Clock*>& installed() {
    static std::atomic<Clock*> clock{nullptr};
    return clock;
}

}  // namespace

Clock& system_clock() {
    // The clock is allocated once and never deleted, so the reference stays valid to the end of
    // the process, even during static destruction.
    static auto* clock = new SystemClock;
    return *clock;
}

Clock& default_clock() {
    Clock* clock = installed().load();
    return clock ? *clock : system_clock();
}

void set_default_clock(Clock* clock) { installed().store(clock); }

// Far from the epoch, so that a test may look back in time without underflow.
ManualClock::ManualClock() : now_(Instant{} + std::chrono::hours(24 * 365)), wall_(WallTime{} + std::chrono::hours(24 * 365 * 56)) {}

Instant ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime ManualClock::wall_now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::size_t ManualClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

Task<void> ManualClock::sleep_until(Instant deadline) {
    auto parked = detail::suspend<void()>([this, deadline](detail::Resume<void()> handler) {
        std::unique_lock lock(mutex_);
        // A deadline equal to now counts as reached. The handler still goes through resume, so the
        // task is posted rather than run inline.
        if (deadline <= now_) {
            lock.unlock();
            detail::resume(std::move(handler));
            return;
        }
        // The multimap keeps equal deadlines in insertion order, so tasks with the same deadline
        // wake in the order they went to sleep.
        sleepers_.emplace(deadline, std::move(handler));
    });
    co_await std::move(parked);
}

void ManualClock::advance(std::chrono::nanoseconds step) {
    std::vector<detail::Resume<void()>> due;
    {
        std::lock_guard lock(mutex_);
        now_ += step;
        // duration_cast truncates toward zero when the wall clock's tick is coarser than a
        // nanosecond, so small steps can add less to wall_ than to now_.
        wall_ += std::chrono::duration_cast<WallTime::duration>(step);
        // upper_bound finds the first sleeper that is strictly later than now, so deadlines equal
        // to now are woken. For example, with now at 10s and sleepers at 10s and 11s, only the 10s
        // sleeper is due.
        auto end = sleepers_.upper_bound(now_);
        for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
        sleepers_.erase(sleepers_.begin(), end);
    }
    for (auto& handler : due) detail::resume(std::move(handler));
}

// next_ starts at the current time, so the first tick is due at once.
PeriodicTimer::PeriodicTimer(Clock& clock, std::chrono::nanoseconds period) : clock_(clock), period_(period), next_(clock.now()) {}

Task<Instant> PeriodicTimer::tick() {
    Instant due = next_;
    // The schedule moves forward before the wait, so it never drifts. For example, with a 100ms
    // period created at t0, a first call at t0+350ms finds the ticks due at t0, t0+100, t0+200 and
    // t0+300 each complete at once, and the call for t0+400 waits.
    next_ += period_;
    co_await clock_.sleep_until(due);
    co_return due;
}

}  // namespace tessaline::runtime
