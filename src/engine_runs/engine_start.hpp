#pragma once
// Starting one-shot engine runs in their two modes: collected (both outputs gathered whole) and
// relayed (registered, standard error handed to a relay, standard output gathered whole).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "engine_runs/operation_registry.hpp"
#include "engine_runs/progress_relay.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_runs {

// The engine started with `args`; "Failed to execute backend: <cause>" when it cannot be.
Result<platform::ChildProcess> start_engine(const std::filesystem::path& engine, const std::vector<std::string>& args, platform::Stdio in);

// A collected run on the calling thread (the blocking queries). `request` goes to the engine's
// standard input, which is then closed; without one, standard input is the null device. An
// engine still running at the query time limit is killed and the run fails with a text saying so.
Result<platform::Collected> run_collected_blocking(const std::filesystem::path& engine, const std::vector<std::string>& args,
                                                   std::optional<std::string> request = std::nullopt);

// The failure of a run whose standard output passed platform::kMostCollected.
std::string output_too_large();

// The query time limit (five minutes; tests shorten it).
void set_query_time_limit(std::chrono::milliseconds limit);

// A collected run inside a task, standard input left as the host's own.
runtime::Task<Result<platform::Collected>> run_collected(const std::filesystem::path& engine, std::vector<std::string> args);

struct RelayedRun {
    std::filesystem::path engine;
    std::vector<std::string> args;
    std::string id;
    std::optional<std::string> request;  // written to standard input when present
    Stop stop = Stop::Kill;              // how a cancel ends it
    std::filesystem::path checkpoint;    // a conversion's checkpoint, whose half-written copies go with the run
    std::function<void()> announce;      // the "-started" event
    std::function<runtime::Task<void>(platform::LineReader, std::shared_ptr<RelayWatch>)> relay;
    // When set, standard output goes here chunk by chunk as it comes and is not gathered
    // (the outcome's `out` stays empty), for replies too large to hold whole.
    std::function<void(std::string_view)> output;
};

// Take the run's lease, start, register, announce, hand standard error to the relay, wait for the exit, the
// gathered standard output and the relay's events of every line the engine wrote, clean up the run's files
// (run_files.hpp), unregister. The relay goes on beside the answer while something still holds standard
// error open. The outcome's `err` is always empty: the relay owns that stream. An output that passes
// platform::kMostCollected fails the run with a text that says so.
runtime::Task<Result<platform::Collected>> run_relayed(RelayedRun run);

}  // namespace tessaline::engine_runs
