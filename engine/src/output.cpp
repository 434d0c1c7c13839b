/*
 * Writes the engine's stdout protocol: one-line JSON replies, and through ProgressChannel,
 * "PROGRESS:", "ITEM:" and plain note lines on a stream given a 1 MiB fully buffered buffer.
 * Progress lines are limited to one per 100 ms unless forced and are flushed at once; items and
 * notes flush at most every 100 ms, so flush() or the destructor has to push out the rest.
 */
#include "output.hpp"

#include <algorithm>

namespace vanta {
namespace {
constexpr auto kFlushEvery = std::chrono::milliseconds(100);
constexpr std::size_t kBufferSize = 1 << 20;
}  // namespace

std::string dump(const Json& value) {
    // An indent of -1 gives a single line, and invalid UTF-8 is replaced instead of throwing, so a
    // reply can always be written.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_reply(const Json& reply) {
    std::string text = dump(reply);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Json error_reply(const std::string& text) {
    return Json{{"Success", false}, {"Error", text}};
}

ProgressChannel::ProgressChannel(std::FILE* stream)
    : stream_(stream), buffer_(new char[kBufferSize]), last_flush_(std::chrono::steady_clock::now()) {
    // setvbuf has to run before anything is written to the stream. The destructor flushes and
    // switches back to unbuffered before freeing, so the stream never points at freed memory.
    std::setvbuf(stream_, buffer_, _IOFBF, kBufferSize);
}

ProgressChannel::~ProgressChannel() {
    std::fflush(stream_);
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    delete[] buffer_;
}

void ProgressChannel::progress(long long current, long long total, std::string_view message, bool force) {
    auto now = std::chrono::steady_clock::now();
    // The first progress line always goes out; after that, lines within 100 ms of the last one are
    // dropped.
    if (!force && progress_sent_ && now - last_progress_ < kFlushEvery) return;
    progress_sent_ = true;
    last_progress_ = now;
    std::string line = "PROGRESS:" + std::to_string(current) + ":" + std::to_string(total) + ":";
    for (char c : message) {
        // A colon becomes " -" and line breaks become spaces, so "a:b" turns into "a -b" and the
        // line stays one record of four colon-separated fields.
        if (c == ':') line += " -";
        else if (c == '\n' || c == '\r') line.push_back(' ');
        else line.push_back(c);
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
    last_flush_ = now;
}

void ProgressChannel::item(const Json& record) { item_text(dump(record)); }

void ProgressChannel::item_text(std::string_view json_text) {
    std::fputs("ITEM:", stream_);
    std::fwrite(json_text.data(), 1, json_text.size(), stream_);
    std::fputc('\n', stream_);
    maybe_flush();
}

void ProgressChannel::note(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    maybe_flush();
}

void ProgressChannel::flush() {
    std::fflush(stream_);
    last_flush_ = std::chrono::steady_clock::now();
}

void ProgressChannel::maybe_flush() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ >= kFlushEvery) {
        std::fflush(stream_);
        last_flush_ = now;
    }
}

}  // namespace vanta
