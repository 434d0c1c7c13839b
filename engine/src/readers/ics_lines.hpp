#pragma once
// A calendar file's lines: physical lines, content lines unfolded in one pass, component
// boundaries, the blocks handed to libical, and a content line's name and value.
#include <libical/ical.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "readers/file_window.hpp"

namespace vanta::ics {

namespace fs = std::filesystem;
using tessaline::Result;

std::string upper(std::string_view text);

// What a line is to the component structure: "BEGIN:VEVENT" begins a VEVENT, "END:VEVENT" ends
// one (the name upper-cased, read from the line's first 64 characters). A BEGIN or END with
// parameters or without a name is malformed: no boundary, and a line libical must not see.
struct Boundary {
    enum class Edge { None, Begin, End, Malformed } edge = Edge::None;
    std::string name;
};

Boundary boundary_of(const std::string& line);

// "BEGIN:VEVENT" -> "VEVENT", else empty.
std::string begun_name(const std::string& line);

bool is_item_block(const std::string& name);

// Components that only stand at the top of a calendar: meeting one inside another component
// means that component was left open, and reading goes on from here.
bool is_top_level(const std::string& name);

// Deeper than any calendar program writes (a calendar, an event, an alarm, a vendor block), and
// shallow enough that libical, which frees components recursively, never runs out of stack.
constexpr std::size_t kMaxDepth = 64;

void init_ical();

// The physical lines of a file or of bytes in memory, without their line ends.
class PhysicalLines {
public:
    Result<void> open(const fs::path& path) {
        file_ = std::make_unique<FileWindow>();
        return file_->open(path);
    }
    void open_bytes(std::string_view bytes) { bytes_ = bytes; }

    std::uint64_t position() const { return file_ ? file_->offset() : at_; }
    // Why the file ended early (a read error, or the file cut while it was read), if it did.
    const std::optional<std::string>& error() const {
        static const std::optional<std::string> none;
        return file_ ? file_->error() : none;
    }

    bool next(std::string& line) {
        line.clear();
        if (file_) {
            if (file_->at_end()) return false;
            // A line longer than the window comes in pieces.
            while (!file_->at_end()) {
                std::string_view piece = file_->next_line();
                line.append(piece);
                if (piece.empty() || piece.back() == '\n') break;
            }
        } else {
            if (at_ >= bytes_.size()) return false;
            std::size_t stop = bytes_.find('\n', at_);
            stop = stop == std::string_view::npos ? bytes_.size() : stop + 1;
            line.assign(bytes_.substr(at_, stop - at_));
            at_ = stop;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return true;
    }

private:
    std::unique_ptr<FileWindow> file_;
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// A property name as RFC 5545 spells one (an iana-token or an x-name): letters, digits, hyphens.
bool is_property_name(std::string_view name);

// Whether a line opens a content line: a property name, then its parameters or its value.
bool is_content_line(std::string_view line);

// The width at which calendar programs fold their lines.
constexpr std::size_t kFoldWidth = 75;

// One content line: its folded pieces joined, as libical wants it, and the file's own text of it.
struct ContentLine {
    std::string text;          // unfolded
    std::string raw;           // as in the file, CRLF between the pieces, no final line end
    std::uint64_t offset = 0;  // of its first byte
    std::uint64_t end = 0;     // one past its last piece's line end
    std::uint64_t number = 0;  // line number of its first piece, from 1
};

// Content lines, unfolded here in one pass: libical's own unfolding is quadratic in the length of
// a line. Blank lines are skipped wherever they stand, inside a folded line too, as the older
// programs that write them mean it. Some programs fold without the leading blank: a line that
// opens no content line right after a piece of the full folding width continues that piece (its
// text gets the blank, so what is written of it reads the same elsewhere).
class ContentLines {
public:
    explicit ContentLines(PhysicalLines& in) : in_(in) {}
    bool failed() const { return in_.error().has_value(); }

    bool next(ContentLine& out) {
        while (!pending_ || pending_text_.empty()) {
            if (!pull()) return false;
        }
        out.offset = pending_offset_;
        out.number = pending_number_;
        out.text = std::move(pending_text_);
        out.raw = out.text;
        out.end = pending_end_;
        pending_ = false;
        std::size_t piece = out.text.size();
        while (pull()) {
            if (pending_text_.empty()) continue;
            const bool blank = pending_text_[0] == ' ' || pending_text_[0] == '\t';
            if (!blank && (piece != kFoldWidth || is_content_line(pending_text_))) break;
            out.text.append(pending_text_, blank ? 1 : 0);
            out.raw += blank ? "\r\n" : "\r\n ";
            out.raw += pending_text_;
            out.end = pending_end_;
            piece = pending_text_.size();
            pending_ = false;
        }
        return true;
    }

private:
    bool pull() {
        pending_offset_ = in_.position();
        if (!in_.next(pending_text_)) {
            pending_ = false;
            return false;
        }
        ++number_;
        if (number_ == 1 && pending_text_.rfind("\xEF\xBB\xBF", 0) == 0) pending_text_.erase(0, 3);
        pending_number_ = number_;
        pending_end_ = in_.position();
        pending_ = true;
        return true;
    }

    PhysicalLines& in_;
    bool pending_ = false;
    std::string pending_text_;
    std::uint64_t pending_offset_ = 0, pending_end_ = 0, pending_number_ = 0, number_ = 0;
};

// A component cut out of the file, ready for libical.
struct Block {
    std::string name;
    std::uint64_t offset = 0, end = 0, number = 0;
    std::string raw;                     // the file's text, CRLF lines
    std::vector<std::string> lines;      // unfolded content lines
    std::vector<std::uint64_t> numbers;  // the file's line number of each (0 for an END we added)
    bool readable = false;               // it has a line that makes an item of it (see names_content)
};

// Whether a line of an item, outside its alarms, is a summary, start, due time, UID, description
// or location with a value. An item without one has nothing to show: it is left out, and the
// count, which does not parse, decides the same from the same lines.
bool names_content(const std::string& line);

// Runs a component's content lines through libical; the component, or null.
icalcomponent* parse_block(const Block& block);

// A content line's name, upper-cased ("DTSTART" of "DTSTART;TZID=X:..."), and its value: what
// follows the first colon outside a quoted parameter.
std::string name_of(const std::string& line);

std::string_view value_of(const std::string& line);

std::string_view trimmed(std::string_view text);

}  // namespace vanta::ics
