#include "readers/mbox_scanner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace vanta {
namespace {

constexpr std::size_t kSample = 1 << 20;

std::string_view strip_eol(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool is_blank(std::string_view line) { return strip_eol(line).empty(); }

bool starts_with_from(std::string_view line) { return line.size() >= 5 && std::memcmp(line.data(), "From ", 5) == 0; }

// Number of '>' before "From " at the start of the line, or -1 when the line is no quoted From.
int quote_depth(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '>') ++n;
    if (n == 0 || !starts_with_from(line.substr(n))) return -1;
    return static_cast<int>(n);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::optional<std::uint64_t> content_length_of(std::string_view line) {
    constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size() || !iequals(line.substr(0, kName.size()), kName)) return std::nullopt;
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

}  // namespace

const char* mbox_variant_name(MboxVariant variant) {
    switch (variant) {
        case MboxVariant::Mboxo: return "mboxo";
        case MboxVariant::Mboxrd: return "mboxrd";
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
    while (!rest.empty()) {
        std::size_t cut = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (word.empty()) continue;
        if (!word.empty() && word.back() == ',') word.remove_suffix(1);
        if (word.size() == 3) {
            for (auto m : kMonths) month = month || iequals(word, m);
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

bool looks_like_header(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 200) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c <= 32 || c >= 127) return false;
    }
    return true;
}

tessaline::Result<void> MboxScanner::open(const std::filesystem::path& path) {
    if (auto opened = file_.open(path); !opened) return opened;
    if (file_.at_end()) return {};  // an empty mailbox
    std::string_view first = file_.peek_line();
    if (!starts_with_from(first)) return tessaline::fail("not an mbox file (it does not begin with a \"From \" line)");

    // Dialect: a Content-Length that lands on the next message makes it mboxcl(2); a ">>From "
    // line makes it mboxrd; otherwise mboxo.
    bool has_length = false, length_fits = false, quoted_deep = false, quoted_once = false, bare_from_in_body = false;
    std::size_t at = first.size();
    bool in_headers = true;
    std::uint64_t body_start = 0;
    std::optional<std::uint64_t> length;
    while (at < kSample) {
        std::string_view line = file_.peek_line(at);
        if (line.empty()) break;
        if (in_headers) {
            if (auto n = content_length_of(line)) length = n;
            if (is_blank(line)) {
                in_headers = false;
                body_start = at + line.size();
                if (length) {
                    has_length = true;
                    length_fits = content_length_fits(body_start + *length);
                }
            }
        } else {
            int depth = quote_depth(line);
            if (depth >= 2) quoted_deep = true;
            if (depth == 1) quoted_once = true;
            if (starts_with_from(line) && !looks_like_from_line(line)) bare_from_in_body = true;
        }
        at += line.size();
        // Only the first message decides about Content-Length.
        if (!in_headers && has_length) break;
    }
    if (has_length && length_fits) {
        // Within the first body: quoted lines point to mboxcl, bare ones to mboxcl2.
        for (std::size_t p = static_cast<std::size_t>(body_start); p < std::min<std::uint64_t>(body_start + *length, kSample);) {
            std::string_view line = file_.peek_line(p);
            if (line.empty()) break;
            if (quote_depth(line) >= 1) quoted_once = true;
            if (starts_with_from(line)) bare_from_in_body = true;
            p += line.size();
        }
        variant_ = quoted_once && !bare_from_in_body ? MboxVariant::Mboxcl : MboxVariant::Mboxcl2;
    } else {
        variant_ = quoted_deep ? MboxVariant::Mboxrd : MboxVariant::Mboxo;
    }
    (void)quoted_once;
    return {};
}

tessaline::Result<void> MboxScanner::seek(std::uint64_t offset) {
    if (offset >= file_.file_size()) return tessaline::fail("No message at that position");
    if (offset > 0) {
        char before = 0;
        if (file_.read_at(offset - 1, &before, 1) != 1 || before != '\n') return tessaline::fail("No message at that position");
    }
    file_.seek(offset);
    if (!looks_like_from_line(file_.peek_line()) && !(offset == 0 && starts_with_from(file_.peek_line()))) {
        return tessaline::fail("No message at that position");
    }
    return {};
}

bool MboxScanner::content_length_fits(std::uint64_t body_end) {
    // The next message (or the end of the file) must follow the body, with at most one blank line
    // between them.
    std::uint64_t base = file_.offset();
    std::uint64_t at = base + body_end;
    if (at == file_.file_size()) return true;
    char probe[8] = {};
    std::size_t got = file_.read_at(at, probe, sizeof probe);
    std::string_view view(probe, got);
    if (view.substr(0, 2) == "\r\n") view.remove_prefix(2);
    else if (view.substr(0, 1) == "\n") view.remove_prefix(1);
    if (at + (got - view.size()) == file_.file_size()) return true;
    return starts_with_from(view);
}

void MboxScanner::skip_body() {
    static constexpr std::string_view kNeedle = "\nFrom ";
    // The body may begin with a separator (a message without a body).
    if (starts_with_from(file_.peek_line()) && separator_at(0)) return;
    while (!file_.at_end()) {
        std::string_view window = file_.peek_bytes(FileWindow::kBlock);
        const void* hit = memmem(window.data(), window.size(), kNeedle.data(), kNeedle.size());
        if (hit == nullptr) {
            // Keep the last few bytes: the needle may straddle the block boundary.
            std::size_t keep = std::min(window.size(), kNeedle.size() - 1);
            if (window.size() <= keep) {
                file_.consume(window.size());
                return;
            }
            file_.consume(window.size() - keep);
            continue;
        }
        file_.consume(static_cast<std::size_t>(static_cast<const char*>(hit) - window.data()) + 1);
        if (separator_at(0)) return;
        file_.consume(file_.peek_line().size());
    }
}

bool MboxScanner::separator_at(std::size_t line_start) {
    std::string_view line = file_.peek_line(line_start);
    if (!looks_like_from_line(line)) return false;
    std::size_t first_size = line.size();
    std::string_view following = file_.peek_line(line_start + first_size);
    return following.empty() || looks_like_header(following);
}

void MboxScanner::append(MboxMessage& out, std::string_view line, bool collect, bool in_body) {
    if (in_body && variant_ != MboxVariant::Mboxcl2) {
        int depth = quote_depth(line);
        bool unquote = variant_ == MboxVariant::Mboxrd ? depth >= 1 : depth == 1;
        if (unquote) line.remove_prefix(1);
    }
    out.size += line.size();
    if (collect) out.bytes.append(line);
}

bool MboxScanner::next(MboxMessage& out, bool collect) {
    out.bytes.clear();
    out.size = 0;
    if (file_.at_end()) return false;
    out.offset = file_.offset();
    std::string_view from = file_.next_line();
    out.from_line.assign(strip_eol(from));

    // Headers, up to and including the blank line that ends them.
    std::optional<std::uint64_t> length;
    bool headers_ended = false;
    while (!file_.at_end()) {
        std::string_view line = file_.peek_line();
        if (out.size > 0 && separator_at(0)) break;  // a message without a body
        if (auto n = content_length_of(line)) length = n;
        bool blank = is_blank(line);
        append(out, line, collect, false);
        file_.consume(line.size());
        if (blank) {
            headers_ended = true;
            break;
        }
    }

    bool cl_dialect = variant_ == MboxVariant::Mboxcl || variant_ == MboxVariant::Mboxcl2;
    if (headers_ended && cl_dialect && length && content_length_fits(*length)) {
        std::uint64_t left = *length;
        if (!collect && variant_ == MboxVariant::Mboxcl2) {
            out.size += left;
            file_.consume(left);
        } else {
            // Copy the body line by line so quoting can be undone; stop exactly at its length.
            while (left > 0 && !file_.at_end()) {
                std::string_view line = file_.peek_line();
                if (line.size() > left) line = line.substr(0, left);
                append(out, line, collect, true);
                file_.consume(line.size());
                left -= line.size();
            }
        }
        // The blank line between this body and the next "From " line belongs to neither.
        std::string_view gap = file_.peek_line();
        if (is_blank(gap) && !gap.empty()) file_.consume(gap.size());
        out.end = file_.offset();
        return true;
    }

    if (!collect) {
        // Counting: jump from one "\nFrom " to the next instead of looking at every line.
        skip_body();
        out.end = file_.offset();
        out.size = out.end - out.offset - from.size();
        return true;
    }

    // Body: up to the next line that reads as a separator. The blank line before it is the
    // separator's, not the message's.
    std::size_t pending_blank = 0;  // size of a blank line held back
    std::string blank_text;
    while (!file_.at_end()) {
        std::string_view line = file_.peek_line();
        if (starts_with_from(line) && separator_at(0)) break;
        if (pending_blank > 0) {
            append(out, blank_text, collect, true);
            pending_blank = 0;
        }
        if (is_blank(line)) {
            pending_blank = line.size();
            blank_text.assign(line);
        } else {
            append(out, line, collect, true);
        }
        file_.consume(line.size());
    }
    // At the end of the file a trailing blank line is the last separator too.
    out.end = file_.offset();
    return true;
}

}  // namespace vanta
