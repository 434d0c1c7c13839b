#pragma once
// Relays: turn the engine's standard-error lines into page events while a run goes on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "platform/process.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_runs {

struct ProgressLine {
    std::int32_t current = 0;
    std::int32_t total = 0;
    std::string message;
    bool operator==(const ProgressLine&) const = default;
};

// The text after "PROGRESS:": fields at every colon; fewer than two is no progress line; a field
// that is no signed 32-bit decimal counts 0; the message is the third field alone.
std::optional<ProgressLine> parse_progress_line(std::string_view rest);

// A progress event's payload as JSON text, keys in byte order: {"current", "<id_key>", "message",
// "total"} as the page receives it.
std::string progress_payload(const char* id_key, const std::string& id, const ProgressLine& progress);

// The "ITEM:" rest's one JSON value (at most 127 levels deep) without the whitespace around it,
// or nothing. The relay passes that text on as it came: a folder's items are hundreds of MiB, and
// building each as a JSON value to write it out again cost the host several times the engine's
// own time.
std::optional<std::string_view> item_text(std::string_view rest);

// The send log record, compact, keys sorted: current, message, sendId, timestamp, total, and the
// members of `context` (an object: what the send is of and where it goes, never a secret).
std::string send_progress_record(const std::string& send_id, const ProgressLine& progress, std::uint64_t timestamp_ms,
                                 const Json& context = Json::object());

// Replaces the send log through the base's atomic writer, so a reader never sees half a record.
// Links are never followed. Failures are returned.
Result<void> write_send_log(const std::string& path, const std::string& record);

// Shared by a run and its relay: the run answers once the engine has exited and the relay has
// handed the page the events of every line the engine wrote, not at the end of a standard error
// that a child of the engine may hold open long after.
struct RelayWatch {
    std::mutex mutex;
    platform::LineReader* reader = nullptr;  // while the relay reads, under the lock
    bool parked = false;                     // its last read found the pipe empty, everything before it handled
    bool ended = false;                      // it has read to the end and handed everything on
    std::atomic<std::uint64_t> queued = 0;   // events waiting or handed on
    std::atomic<std::uint64_t> handed = 0;   // events handed to the page
};

// Once the engine has exited: waits until every line it wrote is handed to the page as its event.
runtime::Task<void> relay_caught_up(std::shared_ptr<RelayWatch> watch);

// Each relay reads until the stream ends or fails; a line that is not UTF-8 is decoded lossily
// and the relay goes on. What it read goes out in batches, at most one every few hundredths of a
// second (sooner when a batch of a few MiB is waiting), at most four on their way to the page at
// a time (a page that takes none for `page_wait` is sent the rest all the same, until it catches up
// again), and all of it before the relay ends, each in one hand-over to the page: an event per
// line in the engine's line order, a progress event per progress line and (extraction) one
// "extract-item" event {"extractionId", "item"} per item. While a page listens to
// "extract-item-head", it gets one {"body", "extractionId", "index", "item"} per item instead, the
// item without its "Body" (kept on the run's shelf, `body` saying whether it had one), and whole
// items only go out while some page listens to them too. Emission failures are ignored. `app`
// may be null (nothing is sent). The send relay writes the send log after every read.
runtime::Task<void> relay_convert_progress(framework::AppHandle* app, platform::LineReader reader, std::string conversion_id,
                                           std::shared_ptr<RelayWatch> watch = {});
runtime::Task<void> relay_send_progress(framework::AppHandle* app, platform::LineReader reader, std::string send_id, std::string send_log_path,
                                        std::shared_ptr<RelayWatch> watch = {}, Json send_log_context = Json::object());
inline constexpr std::chrono::milliseconds kPageWait{5000};
runtime::Task<void> relay_extract_output(framework::AppHandle* app, platform::LineReader reader, std::string extraction_id,
                                         std::chrono::milliseconds page_wait = kPageWait, std::shared_ptr<RelayWatch> watch = {});

}  // namespace tessaline::engine_runs
