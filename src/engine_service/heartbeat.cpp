/*
 * Formats elapsed seconds for warnings and runs two periodic tasks. The health monitor compares
 * the shared last-heartbeat instant with the clock every 5 s and stores the result in `healthy`.
 * The pinger queues a ping every 10 s whose answer nobody waits for. Both check `retired` after
 * each tick and end once it is raised.
 */
#include "engine_service/heartbeat.hpp"

#include "platform/diagnostics.hpp"

namespace tessaline::engine_service {
using namespace std::chrono_literals;

std::string format_seconds(std::chrono::nanoseconds elapsed) {
    long long nanos = elapsed.count();
    std::string text = std::to_string(nanos / 1'000'000'000);
    long long fraction = nanos % 1'000'000'000;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Left-pads the fraction to nine digits, then drops trailing zeros: 50 ms is fraction
        // 50000000, padded to "050000000", trimmed to "05", giving "0.05s".
        digits.insert(0, 9 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + "s";
}

runtime::Task<void> monitor_service_health(HeartbeatPtr last_heartbeat, std::shared_ptr<std::atomic<bool>> healthy, runtime::Clock& clock,
                                           RetiredFlag retired) {
    runtime::PeriodicTimer timer(clock, 5s);
    for (;;) {
        co_await timer.tick();
        if (retired->load()) co_return;
        std::chrono::nanoseconds age{0};
        {
            auto stored = co_await last_heartbeat->lock();
            runtime::Instant now = clock.now();
            // A heartbeat stamped later than now leaves age at 0, so it counts as fresh.
            if (now > *stored) age = now - *stored;
        }
        bool fresh = age < kHeartbeatLimit;
        healthy->store(fresh);
        if (!fresh) {
            platform::diagnostic("WARNING: Backend service appears unhealthy (no heartbeat for " + format_seconds(age) + ")");
        }
    }
}

runtime::Task<void> send_service_pings(RequestSender requests, runtime::Clock& clock, RetiredFlag retired) {
    runtime::PeriodicTimer timer(clock, 10s);
    for (;;) {
        co_await timer.tick();
        if (retired->load()) co_return;
        // Nobody waits for a ping's answer: its receiving end goes at once.
        auto [responder, dropped] = runtime::make_oneshot<ServiceOutcome>();
        { auto gone = std::move(dropped); }
        // The queue entry repeats the ping's own priority of 10.
        QueuedServiceRequest entry{ping_request(clock.wall_now()), clock.now(), std::move(responder), 10};
        (void)requests.send(std::move(entry));
    }
}

}  // namespace tessaline::engine_service
