/*
 * Writes the engine's replies and progress to the host as text lines. Replies are single JSON
 * lines on stdout. A long list in a reply is gathered in a ReplyList, which moves to a temporary
 * file past 1 MiB, and is spliced into the reply's JSON when written. ProgressChannel fully
 * buffers its stream and sends PROGRESS: lines at most every 100 ms. It flushes ITEM: and note
 * lines on the same timer. bytes_json and bytes_from_json carry raw bytes through JSON, as a plain
 * string when they are valid UTF-8 and as hex otherwise.
 */
#include "run/output.hpp"

#include <algorithm>
#include <cstdio>

#include "common/json_text.hpp"
#include "common/percent.hpp"
#include "text/text.hpp"

namespace vanta {
namespace {
constexpr auto kFlushEvery = std::chrono::milliseconds(100);
constexpr std::size_t kBufferSize = 1 << 20;
}  // namespace

namespace {

// Strings and keys go through append_json_text, and arrays and objects recurse. Integers, booleans
// and null are written directly.
void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case Json::value_t::string: append_json_text(out, value.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& element : value) {
                if (!first) out.push_back(',');
                first = false;
                append_json(out, element);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_json_text(out, it.key());
                out.push_back(':');
                append_json(out, it.value());
            }
            out.push_back('}');
            break;
        }
        // The replace handler substitutes invalid UTF-8 instead of throwing.
        default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace);  // floats, binary
    }
}

}  // namespace

std::string dump(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// Flushed at once, so the host sees the whole reply line without waiting for more output.
void write_reply(const Json& reply) {
    std::string text = dump(reply);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

ReplyList::~ReplyList() {
    if (spill_ != nullptr) std::fclose(spill_);
}

// The buffer holds the list's body without brackets. A comma goes before every element but the
// first. If the temporary file cannot be made or fully written, the buffer is kept and simply
// grows.
void ReplyList::push_back(const std::string& text) {
    if (count_++ > 0) buffer_.push_back(',');
    buffer_ += dump(Json(text));
    if (buffer_.size() < kBufferSize) return;
    if (spill_ == nullptr) spill_ = std::tmpfile();  // gone by itself when closed
    if (spill_ != nullptr && std::fwrite(buffer_.data(), 1, buffer_.size(), spill_) == buffer_.size()) buffer_.clear();
}

// The spilled part comes first, so the order of elements holds. The file is left at its end, so
// later push_back calls still append.
void ReplyList::write_to(std::FILE* out) const {
    if (spill_ != nullptr) {
        std::fflush(spill_);
        std::rewind(spill_);
        char chunk[1 << 16];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, spill_)) std::fwrite(chunk, 1, n, out);
        std::fseek(spill_, 0, SEEK_END);
    }
    std::fwrite(buffer_.data(), 1, buffer_.size(), out);
}

// The key first gets an empty array, and the text is cut just after its "[". Example: {"Items":[]}
// is written as {"Items":[, then the list, then ]}.
void write_reply(Json reply, const std::string& key, const ReplyList& list, std::FILE* out) {
    reply[key] = Json::array();
    std::string text = dump(reply);
    // Keys are the only unescaped quoted texts followed by a colon, so this is the member.
    std::string member = dump(Json(key)) + ":[";
    std::size_t at = text.find(member);
    std::size_t split = at + member.size();
    std::fwrite(text.data(), 1, split, out);
    list.write_to(out);
    std::fwrite(text.data() + split, 1, text.size() - split, out);
    std::fputc('\n', out);
    std::fflush(out);
}

Json error_reply(const std::string& text) { return Json{{"Success", false}, {"Error", text}}; }

// setvbuf must come before any other use of the stream, so the 1 MiB buffer is installed here.
ProgressChannel::ProgressChannel(std::FILE* stream)
    : stream_(stream), buffer_(new char[kBufferSize]), last_flush_(std::chrono::steady_clock::now()) {
    std::setvbuf(stream_, buffer_, _IOFBF, kBufferSize);
}

// Example: the bytes 0xC3 0x28 are not valid UTF-8 and become {"bytes":"c328"}.
Json bytes_json(std::string_view bytes) {
    if (tessaline::is_valid_utf8(bytes)) return std::string(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return Json{{"bytes", hex}};
}

// Odd-length hex or a non-hex digit gives nullopt, as does any other JSON type.
std::optional<std::string> bytes_from_json(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    auto hex = value.is_object() ? value.find("bytes") : value.end();
    if (!value.is_object() || hex == value.end() || !hex->is_string()) return std::nullopt;
    const std::string& digits = hex->get_ref<const std::string&>();
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int high = tessaline::hex_digit(digits[i]), low = tessaline::hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// A missing key and an unreadable value both give an empty string.
std::string bytes_at(const Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto at = record.find(key);
    if (at == record.end()) return {};
    return bytes_from_json(*at).value_or(std::string());
}

// The buffer is flushed and detached from the stream before it is freed, because the stream
// outlives it.
ProgressChannel::~ProgressChannel() {
    std::fflush(stream_);
    std::setvbuf(stream_, nullptr, _IONBF, 0);
    delete[] buffer_;
}

// The first line is always sent. After that, unforced lines within 100 ms of the last one are
// dropped. A colon separates fields, so one inside the message becomes " -" and line breaks become
// spaces: "a:b" gives PROGRESS:3:10:a -b.
void ProgressChannel::progress(long long current, long long total, std::string_view message, bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && progress_sent_ && now - last_progress_ < kFlushEvery) return;
    progress_sent_ = true;
    last_progress_ = now;
    std::string line = "PROGRESS:" + std::to_string(current) + ":" + std::to_string(total) + ":";
    for (char c : message) {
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

// Flushed only when 100 ms have passed since the last flush, so many items share one write.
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

// Resets the timer, so the next timed flush comes a full interval later.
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
