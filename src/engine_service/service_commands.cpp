/*
 * Keeps process-wide request counters and turns them, with the recorded service's health and
 * heartbeat, into the JSON that page commands return. stats_snapshot loads each counter on its
 * own, so its figures are not read at one instant. restart_backend counts the restart, stops the
 * service, pauses kRestartPause and starts it again. The two command handlers only unwrap their
 * Result into a Reply or pass the error text on.
 */
#include "engine_service/service_commands.hpp"

#include "platform/diagnostics.hpp"
#include "engine_service/service_process.hpp"

namespace tessaline::engine_service {

ServiceStats& SERVICE_STATS() {
    // The object is never deleted, so the counters stay usable through program shutdown.
    static auto* stats = new ServiceStats;
    return *stats;
}

ServiceStatsSnapshot stats_snapshot() {
    ServiceStats& stats = SERVICE_STATS();
    ServiceStatsSnapshot snapshot;
    snapshot.total_requests = stats.total_requests.load();
    snapshot.successful_requests = stats.successful_requests.load();
    snapshot.failed_requests = stats.failed_requests.load();
    std::uint64_t total_time = stats.total_response_time_ms.load();
    // Integer mean rounded down: 1000 ms over 3 requests gives 333, and zero requests gives 0
    // instead of dividing by zero.
    snapshot.avg_response_time_ms = snapshot.total_requests == 0 ? 0 : total_time / snapshot.total_requests;
    snapshot.restarts = stats.restarts.load();
    return snapshot;
}

runtime::Task<Result<Json>> get_service_health() {
    auto record = co_await ENGINE_SERVICE().read();
    if (!record->has_value()) co_return fail("Backend service not running");
    const EngineServiceProcess& service = **record;
    bool healthy = service.healthy->load();
    long long seconds = 0;
    {
        auto stored = co_await service.last_heartbeat->lock();
        runtime::Instant now = service.clock->now();
        // A stamp not earlier than now leaves the age at 0 rather than going negative;
        // duration_cast truncates, so a heartbeat 2.9 s old reads as 2.
        if (now > *stored) seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *stored).count();
    }
    co_return Json{{"healthy", healthy}, {"last_heartbeat_secs", seconds}, {"stats", to_json(stats_snapshot())}};
}

runtime::Task<Result<Json>> restart_backend() {
    platform::diagnostic("Manual restart requested...");
    // Counted before the stop, so a restart whose start then fails is still counted.
    SERVICE_STATS().restarts.fetch_add(1);
    co_await stop_engine_service();
    runtime::Clock& clock = runtime::default_clock();
    co_await clock.sleep_until(clock.now() + kRestartPause);
    auto started = co_await start_engine_service();
    if (!started) co_return fail(started.error());
    co_return Json("Backend service restarted successfully");
}

runtime::Task<Result<commands::Reply>> get_service_health_command(commands::Invocation) {
    auto health = co_await get_service_health();
    if (!health) co_return fail(health.error());
    co_return commands::Reply(*health);
}

runtime::Task<Result<commands::Reply>> restart_backend_command(commands::Invocation) {
    auto restarted = co_await restart_backend();
    if (!restarted) co_return fail(restarted.error());
    co_return commands::Reply(*restarted);
}

}  // namespace tessaline::engine_service
