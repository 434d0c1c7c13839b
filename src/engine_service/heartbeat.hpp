#pragma once
// The health monitor and the pinger of the service.
#include <chrono>
#include <string>

#include "engine_service/service_types.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_service {

inline constexpr std::chrono::seconds kHeartbeatLimit{30};

// Seconds as the warning writes them: "45s", "31.5s", up to nine decimals, no trailing zeros.
std::string format_seconds(std::chrono::nanoseconds elapsed);

// Every 5 s (the first check at once) sets `healthy` to whether the heartbeat is younger than
// 30 s and warns when it is not. Ends once `retired` is raised.
runtime::Task<void> monitor_service_health(HeartbeatPtr last_heartbeat, std::shared_ptr<std::atomic<bool>> healthy, runtime::Clock& clock,
                                           RetiredFlag retired);

// Every 10 s (the first at once) queues a ping that nobody waits for. Ends once `retired` is
// raised.
runtime::Task<void> send_service_pings(RequestSender requests, runtime::Clock& clock, RetiredFlag retired);

}  // namespace tessaline::engine_service
