#include "readers/mbox_scanner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VANTA_SEARCH_AVX2 1
#endif

#include "text/strings.hpp"

namespace vanta {
namespace {

constexpr std::uint64_t kSample = 1 << 20;
// A message that grows past this is measured first: a string grown by doubling copies itself at
// each step and holds the old copy beside the new one, twice the message at the end.
constexpr std::size_t kMeasureFrom = 8 << 20;
// The buffer of a message read before is kept for the next one up to this size; a larger one
// goes, so one huge message does not stay in memory for the rest of the file.
constexpr std::size_t kKeptCapacity = 16 << 20;

std::string_view strip_eol(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool ends_line(std::string_view line) { return !line.empty() && line.back() == '\n'; }

// A whole line (not the tail of an over-long one) with nothing but its line end.
bool is_blank(std::string_view line, bool line_start) { return line_start && ends_line(line) && strip_eol(line).empty(); }

bool starts_with_from(std::string_view line) { return line.size() >= 5 && std::memcmp(line.data(), "From ", 5) == 0; }

// Number of '>' before "From " at the start of the line, or -1 when the line is no quoted From.
int quote_depth(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '>') ++n;
    if (n == 0 || !starts_with_from(line.substr(n))) return -1;
    return static_cast<int>(n);
}

// Whether the line whose line feed is at data[stop] is blank. `line_start` says whether data[0]
// begins a line; `begin` gets the offset of the line's first byte.
bool blank_line_ends_at(const char* data, std::size_t stop, bool line_start, std::size_t& begin) {
    if (stop >= 1 && data[stop - 1] == '\r') {
        begin = stop - 1;
        return stop == 1 ? line_start : data[stop - 2] == '\n';
    }
    begin = stop;
    return stop == 0 ? line_start : data[stop - 1] == '\n';
}

// Where the first blank line of `text` begins, or npos: a line feed alone, or a CR and a line feed
// when a piece of a line can hold both (`crlf`). A line begins where a line feed ends the one
// before it, and at text[0] when `line_start` says so.
std::size_t find_blank_line(std::string_view text, bool line_start, bool crlf) {
    const char* data = text.data();
    const std::size_t n = text.size();
    if (n == 0) return std::string_view::npos;
    if (line_start && (data[0] == '\n' || (crlf && n >= 2 && data[0] == '\r' && data[1] == '\n'))) return 0;
    std::size_t i = 0;  // data[i] is the line feed before the blank line
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8(crlf ? '\r' : '\n');
    for (; i + 2 + 16 <= n; i += 16) {
        __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(next, lf), _mm_and_si128(_mm_cmpeq_epi8(next, cr), _mm_cmpeq_epi8(after, lf)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at, lf), blank)));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask)) + 1;
    }
#endif
    for (; i + 1 < n; ++i) {
        if (data[i] != '\n') continue;
        if (data[i + 1] == '\n' || (crlf && data[i + 1] == '\r' && i + 2 < n && data[i + 2] == '\n')) return i + 1;
    }
    return std::string_view::npos;
}

std::optional<std::uint64_t> content_length_of(std::string_view line) {
    constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size() || !equals_ignoring_ascii_case(line.substr(0, kName.size()), kName)) return std::nullopt;
    std::string_view value = strip_eol(line.substr(kName.size()));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.size() > 15) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// How much of the file from a "From " line on the separator rule may read: the line and the two
// after it.
constexpr std::size_t kLookAhead = 1024;

// The first line of `text` without its line end; `rest` gets what follows the line feed.
std::string_view first_line(std::string_view text, std::string_view& rest) {
    std::size_t eol = text.find('\n');
    rest = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    return strip_eol(text.substr(0, eol));
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits that end the line, when there are one to three of them after a blank: a year that a
// mail program wrapped to the next line ("... 08:52:33 2" / "001").
std::string_view cut_year(std::string_view line) {
    std::size_t blank = line.find_last_of(" \t");
    if (blank == std::string_view::npos) return {};
    std::string_view digits = line.substr(blank + 1);
    return digits.size() <= 3 && all_digits(digits) ? digits : std::string_view{};
}

// Whether `next` completes the year that `line` ends in, making it a From_ line.
bool completes_year(std::string_view line, std::string_view next) {
    std::string_view digits = cut_year(line);
    if (digits.empty() || !all_digits(next) || digits.size() + next.size() != 4) return false;
    return looks_like_from_line(std::string(line) + std::string(next));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a ':' with two digits after it stands in the line: every From_ line's time has one,
// most text lines that begin with "From " have none, and this is quicker to tell.
bool has_time(std::string_view line) {
    for (std::size_t at = line.find(':'); at != std::string_view::npos && at + 2 < line.size(); at = line.find(':', at + 1)) {
        if (at >= 1 && is_digit(line[at + 1]) && is_digit(line[at + 2])) return true;
    }
    return false;
}

// Whether the line would be a From_ line with the year its next line may complete.
bool may_have_wrapped_year(std::string_view line) {
    line = strip_eol(line);
    std::string_view digits = cut_year(line);
    return !digits.empty() && looks_like_from_line(std::string(line) + std::string(4 - digits.size(), '0'));
}

// The separator rule on `text`, which begins with a "From " line and holds kLookAhead bytes or
// the rest of the file: a From_ line after a blank line (or at the file's start) begins a
// message, whatever follows it; one that a header field follows begins a message, blank line
// before it or not; so does one whose year was wrapped to the next line, when a field follows.
MessageStart begins_message(std::string_view text, bool after_blank) {
    std::string_view rest;
    std::string_view line = first_line(text, rest);
    if (!starts_with_from(line)) return MessageStart::None;
    std::string_view after;
    std::string_view next = first_line(rest, after);
    if (looks_like_from_line(line)) return after_blank || is_field_line(next) ? MessageStart::FromLine : MessageStart::None;
    std::string_view ignored;
    return completes_year(line, next) && is_field_line(first_line(after, ignored)) ? MessageStart::WrappedYear : MessageStart::None;
}

// The last Content-Length of the whole lines in `block`, which ends a line, as the line-by-line
// reading finds it: each line seen as the piece of at most `max_line` bytes that begins it.
std::optional<std::uint64_t> last_content_length(std::string_view block, bool line_start, std::size_t max_line,
                                                 std::optional<std::uint64_t> length) {
    const char* data = block.data();
    std::size_t start = 0;
    if (!line_start) start = static_cast<std::size_t>(static_cast<const char*>(std::memchr(data, '\n', block.size())) - data) + 1;
    while (start < block.size()) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(std::memchr(data + start, '\n', block.size() - start)) - data) + 1;
        if ((data[start] | 0x20) == 'c') {
            if (auto n = content_length_of(block.substr(start, std::min(end - start, max_line)))) length = n;
        }
        start = end;
    }
    return length;
}

#if defined(VANTA_SEARCH_AVX2)
// find_text's search, a hundred and twenty-eight places a turn, on processors that have AVX2:
// the reader thread looks at each byte of the file, and half its time went to this search. Moves
// `i` to where it stopped; the caller searches the rest.
__attribute__((target("avx2"))) std::size_t find_pairs_avx2(const char* data, std::size_t n, std::string_view needle, std::size_t& i) {
    const std::size_t k = needle.size();
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i second = _mm256_set1_epi8(needle[1]);
    auto pairs = [&](const char* at) __attribute__((target("avx2"))) {
        return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), first),
                                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1)), second));
    };
    auto check = [&](std::size_t block, __m256i found) __attribute__((target("avx2"))) -> std::size_t {
        for (auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(found)); mask != 0; mask &= mask - 1) {
            std::size_t place = block + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(data + place + 2, needle.data() + 2, k - 2) == 0) return place;
        }
        return std::string_view::npos;
    };
    for (; i + 128 + k <= n; i += 128) {
        const char* at = data + i;
        const __m256i a = pairs(at), b = pairs(at + 32), c = pairs(at + 64), d = pairs(at + 96);
        if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) == 0) continue;
        for (std::size_t place : {check(i, a), check(i + 32, b), check(i + 64, c), check(i + 96, d)}) {
            if (place != std::string_view::npos) return place;
        }
    }
    return std::string_view::npos;
}

bool has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

}  // namespace

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
    const char* data = text.data();
    const std::size_t n = text.size();
    const std::size_t k = needle.size();
    std::size_t i = from;
#if defined(VANTA_SEARCH_AVX2)
    if (has_avx2()) {
        if (std::size_t at = find_pairs_avx2(data, n, needle, i); at != std::string_view::npos) return at;
    }
#endif
#if defined(__SSE2__)
    // The needle's first two bytes at sixteen places at a time, four blocks a turn, tested at
    // once; only the places where both match are compared whole. (Mail text seldom has the two
    // together, while a first and a last byte, a line feed and a blank, meet on most lines.)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i second = _mm_set1_epi8(needle[1]);
    auto pairs = [&](std::size_t at) {
        __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(next, second));
    };
    auto check = [&](std::size_t block, unsigned mask) -> std::size_t {
        for (; mask != 0; mask &= mask - 1) {
            std::size_t at = block + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(data + at + 2, needle.data() + 2, k - 2) == 0) return at;
        }
        return std::string_view::npos;
    };
    // A block of sixteen places reads 17 bytes, and a match at its last place runs to k - 1 bytes
    // after that place: both must lie within the text.
    const std::size_t reach = k + 15;
    for (; i + 48 + reach <= n; i += 64) {
        const __m128i a = pairs(i), b = pairs(i + 16), c = pairs(i + 32), d = pairs(i + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        const unsigned masks[] = {static_cast<unsigned>(_mm_movemask_epi8(a)), static_cast<unsigned>(_mm_movemask_epi8(b)),
                                  static_cast<unsigned>(_mm_movemask_epi8(c)), static_cast<unsigned>(_mm_movemask_epi8(d))};
        for (std::size_t block = 0; block < 4; ++block) {
            if (std::size_t at = check(i + 16 * block, masks[block]); at != std::string_view::npos) return at;
        }
    }
    for (; i + reach <= n; i += 16) {
        if (std::size_t at = check(i, static_cast<unsigned>(_mm_movemask_epi8(pairs(i)))); at != std::string_view::npos) return at;
    }
#endif
    for (; i + k <= n; ++i) {
        if (data[i] == needle[0] && std::memcmp(data + i, needle.data(), k) == 0) return i;
    }
    return std::string_view::npos;
}

const char* mbox_variant_name(MboxVariant variant) {
    switch (variant) {
        case MboxVariant::Mboxo: return "mboxo";
        case MboxVariant::Mboxcl: return "mboxcl";
        case MboxVariant::Mboxcl2: return "mboxcl2";
    }
    return "mbox";
}

bool looks_like_from_line(std::string_view line) {
    line = strip_eol(line);
    if (!starts_with_from(line)) return false;
    std::string_view rest = line.substr(5);
    // The sender: one word (addresses in quotes with blanks are rare enough to ignore).
    std::size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return false;
    rest = rest.substr(space + 1);
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    bool month = false, time = false, year = false;
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = start;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
        std::string_view word = rest.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (word.back() == ',') word.remove_suffix(1);
        if (word.size() == 3 && !month) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            const char a = lower(word[0]), b = lower(word[1]), c = lower(word[2]);
            for (auto m : kMonths) month = month || (m[0] == a && m[1] == b && m[2] == c);
        }
        if (word.size() == 4 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) year = true;
        std::size_t colon = word.find(':');
        if (colon != std::string_view::npos && colon >= 1 && colon <= 2 && word.size() >= colon + 3 &&
            std::isdigit(static_cast<unsigned char>(word[0])) && std::isdigit(static_cast<unsigned char>(word[colon + 1])) &&
            std::isdigit(static_cast<unsigned char>(word[colon + 2]))) {
            time = true;
        }
    }
    return month && time && year;
}

tessaline::Result<void> MboxScanner::open(const std::filesystem::path& path) {
    path_ = path;
    if (auto opened = file_.open(path); !opened) return opened;
    {
        // Lines that end in CR alone (classic Mac): no line feed in the first block, a CR in it.
        std::string head(std::min<std::uint64_t>(kLookAhead * 64, file_.file_size()), '\0');
        head.resize(file_.read_at(0, head.data(), head.size()));
        if (head.find('\n') == std::string::npos && head.find('\r') != std::string::npos) file_.read_cr_as_lf();
    }
    if (file_.at_end() && !file_.error()) return {};  // an empty mailbox
    if (file_.error()) return tessaline::fail(*file_.error());
    if (!starts_with_from(file_.peek_line())) return tessaline::fail("not an mbox file (it does not begin with a \"From \" line)");

    // Dialect: a Content-Length that lands on the next message makes it mboxcl(2); otherwise it is
    // read as mboxo, as the mail programs that write most mailboxes (and Python's mailbox) write
    // it. A file cannot say whether it is mboxo or mboxrd, and a ">>From " line is no proof: in
    // mboxo it is message text (a quoted reply), kept as it is. What this gives up is a file from
    // an mboxrd writer: a line it quoted twice or more keeps one '>' too many. Only the first
    // message decides about Content-Length.
    bool line_start = ends_line(file_.next_line());
    std::optional<std::uint64_t> length;
    while (file_.offset() < kSample && !file_.at_end()) {
        std::string_view line = file_.next_line();
        bool whole = line_start;
        line_start = ends_line(line);
        if (!whole) continue;
        if (auto n = content_length_of(line)) length = n;
        if (!is_blank(line, true)) continue;
        std::uint64_t body_start = file_.offset();
        if (!length || !content_length_fits(body_start + *length)) break;
        // Within the first body: quoted lines point to mboxcl, bare ones to mboxcl2.
        bool quoted = false, bare = false;
        std::uint64_t body_end = std::min(body_start + *length, kSample);
        while (file_.offset() < body_end && !file_.at_end()) {
            std::string_view body_line = file_.next_line();
            if (line_start && quote_depth(body_line) >= 1) quoted = true;
            if (line_start && starts_with_from(body_line)) bare = true;
            line_start = ends_line(body_line);
        }
        variant_ = quoted && !bare ? MboxVariant::Mboxcl : MboxVariant::Mboxcl2;
        break;
    }
    if (file_.error()) return tessaline::fail(*file_.error());
    file_.seek(0);
    return {};
}

tessaline::Result<void> MboxScanner::seek(std::uint64_t offset) {
    if (offset >= file_.file_size()) return tessaline::fail("No message at that position");
    if (offset > 0) {
        char before = 0;
        if (file_.read_at(offset - 1, &before, 1) != 1 || before != '\n') return tessaline::fail("No message at that position");
    }
    file_.seek(offset);
    line_start_ = true;
    std::string_view line = file_.peek_line();
    if (!(offset == 0 && starts_with_from(line)) && separator_at(offset, file_.peek_window(), true) == MessageStart::None) {
        return tessaline::fail("No message at that position");
    }
    return {};
}

MessageStart MboxScanner::separator_at(std::uint64_t at, std::string_view seen, bool after_blank) const {
    // The rule looks at kLookAhead bytes whatever the window holds: a line longer than that must
    // be judged alike when the window holds all of it and when it holds a few bytes.
    seen = seen.substr(0, kLookAhead);
    // Most "From " lines of a body are text ("From this principle ..."): the line alone tells.
    const std::size_t eol = seen.find('\n');
    const bool line_seen = eol != std::string_view::npos || at + seen.size() >= file_.file_size();
    if (line_seen) {
        // Without its line end, as begins_message sees it.
        std::string_view line = strip_eol(seen.substr(0, eol));
        if (!starts_with_from(line) || !has_time(line)) return MessageStart::None;
        const bool shaped = looks_like_from_line(line);
        if (shaped && after_blank) return MessageStart::FromLine;
        if (!shaped && !may_have_wrapped_year(line)) return MessageStart::None;
    }
    if (seen.size() >= kLookAhead || at + seen.size() >= file_.file_size()) return begins_message(seen, after_blank);
    std::string probe(kLookAhead, '\0');
    probe.resize(file_.read_at(at, probe.data(), probe.size()));
    return begins_message(probe, after_blank);
}

bool MboxScanner::content_length_fits(std::uint64_t body_end) {
    // The body must end a line, and the next message (or the end of the file) must follow it, with
    // at most one blank line between them: a length that points anywhere else is not believed.
    if (body_end == file_.file_size()) return true;
    if (body_end == 0 || body_end > file_.file_size()) return false;
    char probe[3];
    std::string_view view(probe, file_.read_at(body_end - 1, probe, sizeof probe));
    if (view.empty() || view.front() != '\n') return false;
    std::uint64_t next = body_end;
    if (view.substr(1, 2) == "\r\n") next += 2;
    else if (view.substr(1, 1) == "\n") next += 1;
    if (next >= file_.file_size()) return true;  // the file ends after the blank line
    // Judged by the rule that opening the next message by its position asks.
    return separator_at(next, {}, true) == MessageStart::FromLine;
}

void MboxScanner::append(MboxMessage& out, std::string_view line, bool collect, bool unquote) {
    if (unquote && variant_ != MboxVariant::Mboxcl2) {
        if (quote_depth(line) == 1) line.remove_prefix(1);
    }
    out.size += line.size();
    if (collect) {
        make_room(out, line.size());
        out.bytes.append(line);
    }
}

void MboxScanner::make_room(MboxMessage& out, std::size_t more) {
    const std::size_t wanted = out.bytes.size() + more;
    if (wanted <= out.bytes.capacity() || wanted < kMeasureFrom || measured_) return;
    measured_ = true;
    // A second scanner finds where the message ends. Its length there still counts the quoting
    // '>'s the collection takes out, so it is enough room.
    MboxScanner probe(file_.sizes());
    MboxMessage extent;
    if (!probe.open(path_) || !probe.seek(out.offset) || !probe.next(extent, false)) return;
    out.bytes.reserve(std::max<std::uint64_t>(extent.size, wanted));
}

bool MboxScanner::read_next(MboxMessage& out, bool collect) {
    if (out.bytes.capacity() > kKeptCapacity) out.bytes = std::string();
    out.bytes.clear();
    out.size = 0;
    measured_ = false;
    if (file_.at_end()) return false;
    out.offset = file_.offset();
    std::string_view from = file_.peek_line();
    // A year wrapped to the next line is the From line's: it is joined to it.
    // (A From line cut into pieces, longer than any real one, keeps its pieces as they are.)
    // Only a line that ends in a cut year may be one: the rule is asked about no other.
    const bool wrapped = ends_line(from) && !cut_year(strip_eol(from)).empty() &&
                         separator_at(out.offset, file_.peek_window(), false) == MessageStart::WrappedYear;
    file_.consume(from.size());
    out.from_line.assign(strip_eol(from));
    line_start_ = ends_line(from);
    // The rest of an over-long From line is still the From line.
    while (!line_start_ && !file_.at_end()) line_start_ = ends_line(file_.next_line());
    if (wrapped) out.from_line.append(strip_eol(file_.next_line()));
    const std::uint64_t content_start = file_.offset();

    // Headers, up to the blank line that ends them: the whole lines before it in the window at
    // once, the line the window cuts (or a piece of an over-long one) and the blank line itself one
    // at a time.
    std::optional<std::uint64_t> length;
    const bool cl_dialect = variant_ == MboxVariant::Mboxcl || variant_ == MboxVariant::Mboxcl2;
    const std::size_t max_line = file_.sizes().max_line;
    while (!file_.at_end()) {
        std::string_view window = file_.peek_window();
        std::size_t lines = find_blank_line(window, line_start_, max_line >= 2);
        if (lines == std::string_view::npos) {
            const void* last = memrchr(window.data(), '\n', window.size());
            lines = last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - window.data()) + 1;
        }
        if (lines > 0) {
            std::string_view block = window.substr(0, lines);
            if (cl_dialect) length = last_content_length(block, line_start_, max_line, length);
            append(out, block, collect, false);
            file_.consume(lines);
            line_start_ = true;
            if (file_.at_end()) break;
        }
        std::string_view line = file_.peek_line();
        bool whole = line_start_;
        line_start_ = ends_line(line);
        if (is_blank(line, whole)) {
            std::string blank(line);  // a copy: the reads below move the window
            file_.consume(blank.size());
            if (cl_dialect && length && content_length_fits(file_.offset() + *length)) {
                append(out, blank, collect, false);
                return body_by_length(out, *length, collect);
            }
            if (collect) {
                body_by_separators(out, blank, collect);
            } else {
                out.size = skip_body(content_start + out.size) - content_start;
            }
            out.end = file_.offset();
            return true;
        }
        if (whole) {
            if (auto n = content_length_of(line)) length = n;
        }
        append(out, line, collect, false);
        file_.consume(line.size());
    }
    // The file ends within the headers.
    out.end = file_.offset();
    return true;
}

bool MboxScanner::body_by_length(MboxMessage& out, std::uint64_t length, bool collect) {
    std::uint64_t left = length;
    if (!collect && variant_ == MboxVariant::Mboxcl2) {
        out.size += left;
        file_.consume(left);
    } else {
        // Line by line so quoting can be undone; stop exactly at the length.
        while (left > 0 && !file_.at_end()) {
            std::string_view line = file_.peek_line();
            bool whole = line_start_;
            if (line.size() > left) line = line.substr(0, static_cast<std::size_t>(left));
            line_start_ = ends_line(line);
            append(out, line, collect, whole);
            file_.consume(line.size());
            left -= line.size();
        }
    }
    line_start_ = true;
    // The blank line between this body and the next "From " line belongs to neither.
    std::string_view gap = file_.peek_line();
    if (is_blank(gap, true)) file_.consume(gap.size());
    out.end = file_.offset();
    return true;
}

// How many bytes from the window's start are lines that the separator rule and the unquoting
// leave as they are: each one is followed, inside the window, by a line that neither begins with
// "From " nor with '>'s and "From ". Those need no look at each line; the lines the rule cares
// about (and the last lines of the window, whose next line is not known yet) are left to the
// line-by-line steps.
std::size_t MboxScanner::plain_lines(std::string_view window) const {
    static constexpr std::string_view kFrom = "From ";
    const char* data = window.data();
    std::size_t hit_line = window.size();  // start of the first line that begins a quoted or bare "From "
    bool found = false;
    for (std::size_t from = 0;;) {
        std::size_t at = find_text(window, kFrom, from);
        if (at == std::string_view::npos) break;
        std::size_t start = at;
        while (start > 0 && data[start - 1] == '>') --start;
        if (start == 0 ? line_start_ : data[start - 1] == '\n') {
            hit_line = start;
            found = true;
            break;
        }
        from = at + 1;
    }
    // Without a hit, the last whole line and anything after it wait for the next window.
    std::size_t limit = hit_line;
    if (!found) {
        const void* last = memrchr(data, '\n', window.size());
        if (last == nullptr) return 0;
        limit = static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
    }
    // The line before `limit` may be a blank one that belongs to a separator: it stays too.
    if (limit < 2) return 0;
    const void* before = memrchr(data, '\n', limit - 1);
    return before == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(before) - data) + 1;
}

void MboxScanner::body_by_separators(MboxMessage& out, std::string held_blank, bool collect) {
    // A blank line is held back until the next line is read: before a separator or the end of the
    // file it is the separator's, not the message's.
    while (!file_.at_end()) {
        if (held_blank.empty()) {
            std::string_view window = file_.peek_window();
            if (std::size_t plain = plain_lines(window); plain > 0) {
                out.size += plain;
                if (collect) {
                    make_room(out, plain);
                    out.bytes.append(window.substr(0, plain));
                }
                file_.consume(plain);
                line_start_ = true;
                continue;
            }
        }
        std::string_view line = file_.peek_line();
        bool whole = line_start_;
        // peek_window() hands out the window that holds `line`: the view stays good.
        if (whole && starts_with_from(line) && separator_at(file_.offset(), file_.peek_window(), !held_blank.empty()) != MessageStart::None) {
            return;
        }
        if (!held_blank.empty()) {
            append(out, held_blank, collect, false);
            held_blank.clear();
        }
        line_start_ = ends_line(line);
        if (is_blank(line, whole)) held_blank.assign(line);
        else append(out, line, collect, whole);
        file_.consume(line.size());
    }
}

std::uint64_t MboxScanner::skip_body(std::uint64_t blank_at) {
    // Counting jumps from one "\nFrom " to the next instead of looking at every line. On entry the
    // line before the current offset is the blank one at `blank_at`; `after_blank` follows that
    // through the file, and the result is where the message's bytes end.
    static constexpr std::string_view kNeedle = "\nFrom ";
    bool after_blank = true;
    for (;;) {
        if (line_start_ && starts_with_from(file_.peek_line()) && separator_at(file_.offset(), file_.peek_window(), after_blank) != MessageStart::None) {
            return after_blank ? blank_at : file_.offset();
        }
        const std::uint64_t at = file_.offset();
        std::string_view window = file_.peek_window();
        if (window.empty()) return after_blank ? blank_at : at;
        const char* data = window.data();
        std::size_t begin = 0;
        bool blank = false;  // the line before the new offset
        for (std::size_t from = 0; from < window.size() && !blank;) {
            std::size_t stop = find_text(window, kNeedle, from);
            if (stop == std::string_view::npos) break;
            if (blank_line_ends_at(data, stop, line_start_, begin)) {
                file_.consume(stop + 1);  // to the "From " line after the blank one
                blank = true;
            } else if (separator_at(at + stop + 1, window.substr(stop + 1), false) != MessageStart::None) {
                file_.consume(stop + 1);
                line_start_ = true;
                return at + stop + 1;
            }
            from = stop + 1;
        }
        if (!blank) {
            const void* last = memrchr(data, '\n', window.size());
            if (last == nullptr) {
                // No line end in the window: step over the line (or its piece) whole.
                std::string_view line = file_.next_line();
                after_blank = is_blank(line, line_start_);
                blank_at = at;
                line_start_ = ends_line(line);
                continue;
            }
            std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(last) - data);
            blank = blank_line_ends_at(data, stop, line_start_, begin);
            file_.consume(stop + 1);
        }
        after_blank = blank;
        blank_at = at + begin;
        line_start_ = true;
    }
}

}  // namespace vanta
