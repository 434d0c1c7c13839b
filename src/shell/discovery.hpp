#pragma once
// Finding calendar files in the user's usual folders, with progress events, a five-minute cache
// and cancellation by the page's detection identifier.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "shell/folder_scan.hpp"
#include "commands/reply.hpp"

namespace tessaline::shell {

struct CachedDetection {
    std::vector<PstFileInfo> files;
    std::chrono::system_clock::time_point stored_at;
};

// True once the identifier was cancelled; it stays so until the process ends.
bool is_detection_cancelled(const std::string& detection_id);
// A copy of the cached list while it is fresh (0 <= age < 300 s).
std::optional<std::vector<PstFileInfo>> get_cached_detection();
void store_detection_cache(const std::vector<PstFileInfo>& files);

// The discovery walk: "ics" files only, depth 2, and the system folders left out too.
bool discovery_skips_folder(std::string_view lower_name);
void walk_for_pst_files(const std::string& folder, std::vector<PstFileInfo>& out, int max_depth, const std::string& detection_id);

// The folders searched on this system, in order, each once.
std::vector<std::string> detection_candidates();

// One search over the given candidates: events to the page, diagnostics, the cache.
Result<std::vector<PstFileInfo>> detect_pst_files(framework::AppHandle& app, const std::string& detection_id,
                                                  const std::vector<std::string>& candidates);

// The commands.
runtime::Task<Result<commands::Reply>> detect_outlook_pst_files(commands::Invocation invocation);
runtime::Task<Result<commands::Reply>> cancel_detection(commands::Invocation invocation);
runtime::Task<Result<commands::Reply>> clear_pst_cache(commands::Invocation invocation);

// The wall clock of the cache; tests put a fake one in.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_detection_clock(WallClock clock);

}  // namespace tessaline::shell
