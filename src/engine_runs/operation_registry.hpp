#pragma once
// The engine processes of running conversions, sends and folder extractions, by operation
// identifier; and the pause marker that each run's engine watches.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::engine_runs {

// How a cancel ends a run's engine.
enum class Stop {
    Kill,      // at once (conversions and folder extractions)
    Graceful,  // SIGTERM, then SIGKILL after the send-stop grace: a send stops after the message
               // in flight and answers with what the server holds
};

struct RunningOperation {
    platform::ProcessHandlePtr process;
    Stop stop = Stop::Kill;
};

// RUNNING_OPERATIONS: each operation is held by its process handle (pid and pidfd), so a cancel
// can never hit a recycled pid. The lock is held for one insert, removal or take, nothing more.
struct RunningOperations {
    // An entry under the same identifier is replaced.
    static void insert(const std::string& id, platform::ProcessHandlePtr process, Stop stop = Stop::Kill);
    // Removes the entry if there is one.
    static void remove(const std::string& id);
    // Removes the entry and gives it back (its process is null when there was none).
    static RunningOperation take(const std::string& id);
    static bool contains(const std::string& id);
    static bool empty();
};

// How long a cancelled send may take to stop by itself before it is killed (30 s; tests shorten it).
void set_send_stop_grace(std::chrono::milliseconds grace);

// Ends every engine process the host started (SIGTERM, `grace`, then SIGKILL), starts none from
// then on, and gives the runs a moment to finish their own end (replies, the clean-up of their
// files). Checkpoints and send logs stay for a later resume.
runtime::Task<void> end_all_runs(std::chrono::milliseconds grace);

// The pause marker of an operation: "pst_pause_<id>" in the private temporary folder.
Result<std::string> pause_marker_path(std::string_view id);

// pst_pause / pst_resume / pst_cancel on the operation named by `conversionId`.
Result<commands::Reply> pause_operation(const std::string& id);
Result<commands::Reply> resume_operation(const std::string& id);
Result<commands::Reply> cancel_operation(const std::string& id);

runtime::Task<Result<commands::Reply>> pst_pause(commands::Invocation invocation);
runtime::Task<Result<commands::Reply>> pst_resume(commands::Invocation invocation);
runtime::Task<Result<commands::Reply>> pst_cancel(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
