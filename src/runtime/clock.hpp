#pragma once
// Time as the tasks see it. Everything that waits or stamps goes through a Clock, so tests can
// drive time by hand instead of sleeping.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include "runtime/detail/resume.hpp"
#include "runtime/task.hpp"

namespace tessaline::runtime {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // The monotonic time.
    virtual Instant now() = 0;
    // The wall clock.
    virtual WallTime wall_now() = 0;
    // Completes once now() has reached the deadline; at once (still suspending) when it has.
    virtual Task<void> sleep_until(Instant deadline) = 0;
};

// The real clocks and a real timer.
Clock& system_clock();

// The clock that the host's tasks use: the system clock unless a test has put another in place.
Clock& default_clock();
void set_default_clock(Clock* clock);  // null puts the system clock back

// A clock that moves only when told; sleepers wake, in deadline order, as it passes them.
class ManualClock final : public Clock {
public:
    ManualClock();
    Instant now() override;
    WallTime wall_now() override;
    Task<void> sleep_until(Instant deadline) override;

    void advance(std::chrono::nanoseconds step);
    // How many tasks sleep on this clock right now.
    std::size_t sleepers();

private:
    std::mutex mutex_;
    Instant now_;
    WallTime wall_;
    std::multimap<Instant, detail::Resume<void()>> sleepers_;
};

// A timer that ticks every period, the first tick at once. A late task gets the ticks it missed
// one right after another until it is back on schedule; none is skipped or moved.
class PeriodicTimer {
public:
    PeriodicTimer(Clock& clock, std::chrono::nanoseconds period);
    // Waits for the next tick and gives the instant at which it was due.
    Task<Instant> tick();

private:
    Clock& clock_;
    std::chrono::nanoseconds period_;
    Instant next_;
};

}  // namespace tessaline::runtime
