#pragma once
// The one long-running engine process: its record, its start with five tasks, and its stop.
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "engine_service/service_types.hpp"
#include "platform/process.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_service {

struct EngineServiceProcess {
    std::shared_ptr<platform::ChildProcess> child;
    RequestSender requests;
    HeartbeatPtr last_heartbeat;
    std::shared_ptr<std::atomic<bool>> healthy;
    RetiredFlag retired;     // ends the writer once the process is stopped
    RetiredFlag stopping;    // ends the monitor and pinger as the stop begins: a ping written to an
                             // exiting engine only fails, and a slow exit is no sign of ill health
    runtime::Clock* clock;   // the clock its tasks run on
    OutputOpen output_open;  // ends once both output readers have
};

using EngineServiceSlot = runtime::RwLock<std::optional<EngineServiceProcess>>;

// The process-wide record, empty while no service process is recorded.
EngineServiceSlot& ENGINE_SERVICE();

inline constexpr std::chrono::seconds kStopGrace{5};

// Starts `vantaEngine --service` unless a process is recorded.
runtime::Task<Result<void>> start_engine_service();
// Asks the recorded process to exit, kills it after 5 s, and empties the record. The outcome is
// logged once the output readers have echoed the engine's last lines (or after 5 s more).
runtime::Task<void> stop_engine_service();

// The background task of set-up: a failure goes to standard error only.
runtime::Task<void> engine_service_start_task();
// The background task of the close confirmation.
runtime::Task<void> engine_service_stop_task();

// Starts stopping the service on the task runtime and returns at once (for the close
// confirmation, which ends the host right after).
void begin_stop();

}  // namespace tessaline::engine_service
