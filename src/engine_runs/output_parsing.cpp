/*
 * Turns an engine's standard output into a JSON reply. The bytes are first made valid UTF-8 and
 * trimmed of Unicode white space, then parsed as a whole. If that fails, each line shaped like an
 * object is tried in turn. The helpers decode characters from their lead byte alone, which holds
 * only because the text has already been made valid. Operation ids come from one process-wide
 * atomic counter that follows the clock.
 */
#include "engine_runs/output_parsing.hpp"

#include <atomic>
#include <cstdint>

#include "common/json_parse.hpp"
#include "common/utf8.hpp"
#include "platform/diagnostics.hpp"

namespace tessaline::engine_runs {

namespace {

// The code point of a well-formed sequence.
char32_t code_point(std::string_view s) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    switch (s.size()) {
        case 1: return b(0);
        // Two-byte example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only the lead byte's range is looked at, with no check of the continuation bytes; e.g. 0xE2
// gives 3.
std::size_t lead_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

// The reader's description without the text it quotes. A garbled token reply must not put its
// token into the log: where the reader stopped and why is enough to find the fault.
std::string without_quoted_text(std::string error) {
    // Each marker cuts the message at its first occurrence, and the second marker is searched for
    // in what the first cut left.
    for (std::string_view quote : {"; last read: ", " parsing '"}) {
        std::size_t at = error.find(quote);
        if (at != std::string::npos) error.resize(at);
    }
    return error;
}

}  // namespace

Result<Json> parse_json_text(std::string_view text) {
    // The reader would skip a byte-order mark; a JSON text does not begin with one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return fail(
            "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
            "value - invalid literal; last read: byte-order mark");
    }
    // Not only syntax: a number beyond the range of a double is refused too.
    return parse_json(text);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = lead_length(static_cast<unsigned char>(text[begin]));
        // A sequence that would run past the end stops the scan instead of being decoded.
        if (begin + n > text.size() || !is_white_space(code_point(text.substr(begin, n)))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Example: a trailing U+3000 (E3 80 80) steps back two bytes to E3, is white space, and is
        // dropped.
        if (!is_white_space(code_point(text.substr(start, end - start)))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_scalars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
        i += lead_length(static_cast<unsigned char>(text[i]));
    }
    // min covers the case where the last lead byte promises more bytes than remain.
    return text.substr(0, std::min(i, text.size()));
}

Result<Json> parse_backend_output(std::string_view output) {
    // Invalid bytes are replaced first, so the trimming and scalar counting below get the valid
    // UTF-8 they require.
    const std::string decoded = lossy_utf8(output);
    const std::string_view trimmed = trim_white_space(decoded);
    auto whole = parse_json_text(trimmed);
    if (whole) return whole;

    std::size_t start = 0;
    // The <= test lets an empty trimmed text still yield one empty line; the loop actually ends
    // when the line has no newline after it.
    while (start <= trimmed.size()) {
        std::size_t lf = trimmed.find('\n', start);
        std::size_t stop = lf == std::string_view::npos ? trimmed.size() : lf;
        std::string_view line = trimmed.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_white_space(line);
        // The brace check is a cheap filter, so only lines shaped like an object cost a parse and
        // possibly a diagnostic.
        if (!line.empty() && line.front() == '{' && line.back() == '}') {
            auto candidate = parse_json_text(line);
            if (candidate) return candidate;
            platform::diagnostic("Failed to parse potential JSON line (" + std::to_string(line.size()) +
                                 " bytes). Error: " + without_quoted_text(candidate.error()));
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return fail("Failed to parse backend output as JSON: " + whole.error() + ". Output start: '" + std::string(first_scalars(trimmed, 200)) + "'");
}

Json engine_output_reply(int exit_code, std::string_view output, std::string_view collected_stderr) {
    auto reply = parse_backend_output(output);
    if (reply) return std::move(reply).value();
    // With exit code 0 the parse failure is reported; with any other code the engine's stderr is
    // reported instead, although the output is also unparsed.
    if (exit_code == 0) return Json{{"error", reply.error()}};
    return Json{{"error", "Backend command failed: " + lossy_utf8(collected_stderr)}};
}

Result<std::string> new_operation_id_at(std::string_view prefix, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto since = now.time_since_epoch();
    // A clock before the epoch would give a negative count that the unsigned cast below cannot
    // hold.
    if (since < system_clock::duration::zero()) {
        return fail("Failed to generate timestamp: the system clock reads earlier than 1970-01-01 00:00:00 UTC");
    }
    auto ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
    // Two runs started within one millisecond must not share a marker, a log or a registry entry.
    static std::atomic<std::uint64_t> last{0};
    std::uint64_t previous = last.load();
    std::uint64_t chosen;
    do {
        // Two calls at ms 1000 take 1000 and then 1001; a clock that steps back still gets
        // previous + 1. A failed exchange reloads previous and the loop retries.
        chosen = std::max(ms, previous + 1);
    } while (!last.compare_exchange_weak(previous, chosen));
    return std::string(prefix) + std::to_string(chosen);
}

Result<std::string> new_operation_id(std::string_view prefix) { return new_operation_id_at(prefix, std::chrono::system_clock::now()); }

}  // namespace tessaline::engine_runs
