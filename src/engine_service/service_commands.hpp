#pragma once
// The page commands that look after the service process, and the service statistics.
#include <atomic>
#include <cstdint>

#include "common/json.hpp"
#include "common/result.hpp"
#include "engine_service/protocol.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::engine_service {

struct ServiceStats {
    std::atomic<std::uint64_t> total_requests{0};
    std::atomic<std::uint64_t> successful_requests{0};
    std::atomic<std::uint64_t> failed_requests{0};
    std::atomic<std::uint64_t> total_response_time_ms{0};
    std::atomic<std::uint64_t> restarts{0};
};

ServiceStats& SERVICE_STATS();
ServiceStatsSnapshot stats_snapshot();

inline constexpr std::chrono::milliseconds kRestartPause{500};

// {healthy, last_heartbeat_secs, stats}, or "Backend service not running".
runtime::Task<Result<Json>> get_service_health();
// Stops, pauses 500 ms, starts; "Backend service restarted successfully" or the start's error.
runtime::Task<Result<Json>> restart_backend();

// The rows' handlers.
runtime::Task<Result<commands::Reply>> get_service_health_command(commands::Invocation invocation);
runtime::Task<Result<commands::Reply>> restart_backend_command(commands::Invocation invocation);

}  // namespace tessaline::engine_service
