/*
 * Searches a fixed list of user folders for calendar files for the page, reporting each folder and
 * each new file as events. A search first tries the process-wide cache, then walks each existing
 * candidate two levels deep through walk_folder, dropping duplicate paths. It caches the result
 * only when it finished uncancelled. Cancellation works by identifier: cancel_detection adds the
 * identifier to a shared set, which the search checks between folders and the walk checks before
 * each directory entry.
 */
#include "shell/discovery.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include <sys/stat.h>

#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::shell {

namespace {

// The cache's freshness window: an entry stored at t is served up to t+299 s and refused from
// t+300 s.
constexpr auto kCacheLifetime = std::chrono::seconds(300);

// Short locks, held only for one lookup, insertion, copy or replacement: a search never waits
// behind another one's walk, and a cancel or clear never fails because a search was looking.
struct CancelledDetections {
    std::mutex lock;
    // Identifiers are only ever added, so one that was cancelled stays cancelled, and a later
    // search using it stops at its first check.
    std::unordered_set<std::string> ids;
};
CancelledDetections& CANCELLED_DETECTIONS() {
    static auto* set = new CancelledDetections;
    return *set;
}

struct DetectionCache {
    std::mutex lock;
    std::optional<CachedDetection> entry;
};
DetectionCache& DETECTION_CACHE() {
    static auto* cache = new DetectionCache;
    return *cache;
}

std::atomic<WallClock> g_clock{&std::chrono::system_clock::now};
std::chrono::system_clock::time_point now() { return g_clock.load()(); }

bool discovery_accepts_extension(std::string_view e) { return e == "ics"; }

}  // namespace

// A null clock restores the system clock rather than leaving a null pointer to be called.
void set_detection_clock(WallClock clock) { g_clock.store(clock ? clock : &std::chrono::system_clock::now); }

bool is_detection_cancelled(const std::string& detection_id) {
    auto& set = CANCELLED_DETECTIONS();
    std::lock_guard guard(set.lock);
    return set.ids.count(detection_id) != 0;
}

std::optional<std::vector<PstFileInfo>> get_cached_detection() {
    auto& cache = DETECTION_CACHE();
    std::lock_guard guard(cache.lock);
    if (!cache.entry) return std::nullopt;
    auto age = now() - cache.entry->stored_at;
    // A clock set back makes the entry stale, like one that is too old.
    if (age < std::chrono::system_clock::duration::zero() || age >= kCacheLifetime) return std::nullopt;
    return cache.entry->files;
}

void store_detection_cache(const std::vector<PstFileInfo>& files) {
    CachedDetection entry{files, {}};
    entry.stored_at = now();
    auto& cache = DETECTION_CACHE();
    std::lock_guard guard(cache.lock);
    cache.entry = std::move(entry);
}

// Receives the ASCII-lower-cased name from the walker. Dot-folders are skipped, as are the listed
// system names and any name holding "appdata" together with "local" or "temp". So "appdata" alone
// is walked, but "appdata_local" is not.
bool discovery_skips_folder(std::string_view n) {
    if (!n.empty() && n.front() == '.') return true;
    static constexpr std::string_view kSkipped[] = {"temp",
                                                    "cache",
                                                    "node_modules",
                                                    "tmp",
                                                    "windows",
                                                    "program files",
                                                    "program files (x86)",
                                                    "$recycle.bin",
                                                    "system volume information"};
    for (auto skipped : kSkipped) {
        if (n == skipped) return true;
    }
    auto has = [&](std::string_view part) { return n.find(part) != std::string_view::npos; };
    return has("appdata") && (has("local") || has("temp"));
}

// Cancellation reaches into the walk through the rules' callback, which looks the identifier up
// again before each directory entry, so a cancel can stop a long walk midway.
void walk_for_pst_files(const std::string& folder, std::vector<PstFileInfo>& out, int max_depth, const std::string& detection_id) {
    WalkRules rules{max_depth, discovery_accepts_extension, discovery_skips_folder,
                    [&detection_id] { return is_detection_cancelled(detection_id); }};
    walk_folder(folder, rules, out);
}

std::vector<std::string> detection_candidates() {
    namespace fs = std::filesystem;
    std::vector<std::string> candidates;
    auto add = [&](const std::optional<fs::path>& folder) {
        // Absent or empty paths are dropped, and a path already listed with the same exact text is
        // not added twice.
        if (!folder || folder->empty()) return;
        std::string text = folder->string();
        for (const auto& known : candidates) {
            if (known == text) return;
        }
        candidates.push_back(std::move(text));
    };
    add(platform::user_dir("DOCUMENTS", "Documents"));
    add(platform::user_dir("DESKTOP", "Desktop"));
    add(platform::user_dir("DOWNLOAD", "Downloads"));
    // Evolution keeps its local calendars as .ics files under the user's data folder.
    if (auto data = platform::env("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
        // A relative data-home setting is ignored in favour of the default location under the home
        // folder.
        add(fs::path(*data) / "evolution" / "calendar");
    } else if (auto home = platform::home_dir()) {
        add(*home / ".local" / "share" / "evolution" / "calendar");
    }
    if (auto shared = platform::env("PUBLIC"); shared && fs::path(*shared).is_absolute()) {
        add(fs::path(*shared) / "Documents");
    }
    return candidates;
}

Result<std::vector<PstFileInfo>> detect_pst_files(framework::AppHandle& app, const std::string& detection_id,
                                                  const std::vector<std::string>& candidates) {
    // A fresh cache answers at once, before any cancel check and with no progress or item events.
    if (auto cached = get_cached_detection()) {
        platform::diagnostic("Using cached PST file detection results");
        return std::move(*cached);
    }
    platform::diagnostic("Starting comprehensive PST file detection...");
    const std::size_t total = candidates.size();
    platform::diagnostic("Searching " + std::to_string(total) + " paths for PST files...");

    auto cancelled_now = [&]() -> bool {
        if (!is_detection_cancelled(detection_id)) return false;
        platform::diagnostic("Detection cancelled by user");
        return true;
    };

    std::vector<PstFileInfo> result;
    // Holds the paths already reported in this search, so a file reachable from two candidates is
    // emitted and returned only once.
    std::unordered_set<std::string> seen;
    std::vector<PstFileInfo> found;
    for (std::size_t i = 0; i < total; ++i) {
        // Checked before each candidate, so a cancel between folders ends the search with an error
        // and nothing cached.
        if (cancelled_now()) return fail("Detection cancelled");
        // The path is converted for the log and the page, with invalid bytes replaced; the raw
        // bytes are still used for stat and for the walk.
        const std::string shown = lossy_utf8(candidates[i]);
        // Progress is one-based: with three candidates the page sees current 1, 2 and 3 over a
        // total of 3. The event is sent even for a path that then turns out to be missing.
        platform::diagnostic("[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] Scanning: " + shown);
        (void)app.emit("detect-progress", Json{{"detectionId", detection_id},
                                               {"current", static_cast<std::uint64_t>(i + 1)},
                                               {"total", static_cast<std::uint64_t>(total)},
                                               {"message", "Scanning: " + shown}});
        struct stat info {};
        // A path that cannot be stat'ed is logged and skipped without failing the search.
        if (::stat(candidates[i].c_str(), &info) != 0) {
            platform::diagnostic("  Path does not exist: " + shown);
            continue;
        }
        found.clear();
        // Depth 2 means the candidate, its subfolders and their subfolders are read.
        walk_for_pst_files(candidates[i], found, 2, detection_id);
        for (auto& record : found) {
            if (!seen.insert(record.path).second) continue;
            (void)app.emit("detect-item", Json{{"detectionId", detection_id}, {"item", to_value_json(record)}});
            result.push_back(std::move(record));
        }
    }
    // A cancel that came during the last folder's walk still ends the search as cancelled: the
    // shortened list is neither the answer nor cached.
    if (total > 0 && cancelled_now()) return fail("Detection cancelled");
    platform::diagnostic("Detection complete: Found " + std::to_string(result.size()) + " unique PST files");
    store_detection_cache(result);
    return result;
}

runtime::Task<Result<commands::Reply>> detect_outlook_pst_files(commands::Invocation invocation) {
    auto found = detect_pst_files(*invocation.app, invocation.text("detectionId"), detection_candidates());
    if (!found) co_return fail(found.error());
    co_return commands::Reply(to_record_json(*found));
}

runtime::Task<Result<commands::Reply>> cancel_detection(commands::Invocation invocation) {
    auto& set = CANCELLED_DETECTIONS();
    {
        std::lock_guard guard(set.lock);
        // Any identifier is accepted, even one no search uses yet, so a cancel sent before its
        // search starts still takes effect.
        set.ids.insert(invocation.text("detectionId"));
    }
    co_return commands::Reply::null();
}

runtime::Task<Result<commands::Reply>> clear_pst_cache(commands::Invocation) {
    auto& cache = DETECTION_CACHE();
    {
        std::lock_guard guard(cache.lock);
        cache.entry.reset();
    }
    co_return commands::Reply::null();
}

}  // namespace tessaline::shell
