#pragma once
// Relays: turn the engine's standard-error lines into page events while a run goes on.
#include <chrono>
#include <cstdint>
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

// The send log record, compact: current, message, sendId, timestamp, total.
std::string send_progress_record(const std::string& send_id, const ProgressLine& progress, std::uint64_t timestamp_ms);

// Replaces the send log through the base's atomic writer, so a reader never sees half a record.
// Links are never followed. Failures are returned.
Result<void> write_send_log(const std::string& path, const std::string& record);

// Each relay reads until the stream ends or fails; a line that is not UTF-8 is decoded lossily
// and the relay goes on. What it read goes out in batches, at most one every few hundredths of a
// second (sooner when a batch of a few MiB is waiting), at most four on their way to the page at
// a time (a page that takes none for `page_wait` is sent the rest all the same, until it catches up
// again), and all of it before the relay ends, each in one hand-over to the page: (extraction)
// one "extract-item" event {"extractionId", "item"} per item in read order, then, with the last
// items read, the latest progress line as a progress event. Emission failures are ignored. `app`
// may be null (nothing is sent). The send relay writes the send log after every read.
runtime::Task<void> relay_convert_progress(framework::AppHandle* app, platform::LineReader reader, std::string conversion_id);
runtime::Task<void> relay_send_progress(framework::AppHandle* app, platform::LineReader reader, std::string send_id, std::string send_log_path);
inline constexpr std::chrono::milliseconds kPageWait{5000};
runtime::Task<void> relay_extract_output(framework::AppHandle* app, platform::LineReader reader, std::string extraction_id,
                                         std::chrono::milliseconds page_wait = kPageWait);

}  // namespace tessaline::engine_runs
