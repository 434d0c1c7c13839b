#pragma once
// What the engine writes to its caller: one JSON reply on standard output, and on standard error
// the PROGRESS: and ITEM: lines the host relays to the page.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vanta {

using tessaline::Json;

// Compact JSON, invalid UTF-8 replaced by U+FFFD: a bad byte in a mail header never costs the
// reply.
std::string dump(const Json& value);

// Writes the reply as one line on standard output and flushes it.
void write_reply(const Json& reply);

// A list of texts for a reply that may grow past what memory should hold (every file of a
// conversion): kept as JSON text, in a temporary file once it is large.
class ReplyList {
public:
    ReplyList() = default;
    ~ReplyList();
    ReplyList(const ReplyList&) = delete;
    ReplyList& operator=(const ReplyList&) = delete;

    void push_back(const std::string& text);
    std::size_t size() const { return count_; }
    // The elements as JSON text, comma separated, to `out`.
    void write_to(std::FILE* out) const;

private:
    std::string buffer_;
    std::FILE* spill_ = nullptr;
    std::size_t count_ = 0;
};

// Writes the reply with `list` as the array under `key`, without building it in memory.
void write_reply(Json reply, const std::string& key, const ReplyList& list, std::FILE* out = stdout);

// An error reply: {"Success": false, "Error": text}.
Json error_reply(const std::string& text);

// Bytes for a record the engine reads back (a checkpoint, a writer's state), every byte kept:
// a string when they are UTF-8, else {"bytes": "<hex>"}. Paths and names from an input are bytes,
// in whatever charset their file had, and JSON holds only UTF-8.
Json bytes_json(std::string_view bytes);
// The bytes back from bytes_json, or nothing when `value` is neither form.
std::optional<std::string> bytes_from_json(const Json& value);
// The bytes under `key` of `record`, or "" when there are none.
std::string bytes_at(const Json& record, const char* key);

// The standard-error side of a run. Lines are written whole; the buffer is flushed at least every
// 100 ms so the page sees items while they are read, without a system call per item.
class ProgressChannel {
public:
    explicit ProgressChannel(std::FILE* stream = stderr);
    ~ProgressChannel();
    ProgressChannel(const ProgressChannel&) = delete;
    ProgressChannel& operator=(const ProgressChannel&) = delete;

    // PROGRESS:<current>:<total>:<message>. Colons in the message would cut it on the host's side,
    // so they become a dash. Repeats within 100 ms are dropped unless force is set.
    void progress(long long current, long long total, std::string_view message, bool force = false);
    // ITEM:<json>
    void item(const Json& record);
    void item_text(std::string_view json_text);
    // Any other line (ignored by the host, useful in a terminal).
    void note(std::string_view text);
    void flush();

private:
    void maybe_flush();
    std::FILE* stream_;
    char* buffer_;
    std::chrono::steady_clock::time_point last_flush_;
    std::chrono::steady_clock::time_point last_progress_;
    bool progress_sent_ = false;
};

}  // namespace vanta
