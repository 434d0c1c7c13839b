#pragma once
// Splits an mbox file into messages. A line that starts with "From " and reads like a From_ line
// ("From <sender> <date>") begins a message when it opens the file or follows a blank line,
// whatever comes after it, and anywhere in a body when a header field follows it (an archive
// whose messages end without a blank line); so does one whose year was wrapped to the next line
// when a field follows. Among a message's own header lines it is that message's envelope line
// (see the MIME reading). Any other "From " line, and every ">From " line, is message text. A
// file whose lines end in CR alone is read by those line ends, as LF lines. The
// four dialects differ in how a body line that begins with "From " is kept apart from the next
// message: mboxo and mboxrd quote it with '>', mboxcl and mboxcl2 give the body's length in
// Content-Length. The scanner tells mboxcl(2) from the file's first megabyte; any other file is
// read as mboxo.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "readers/file_window.hpp"

namespace vanta {

enum class MboxVariant { Mboxo, Mboxcl, Mboxcl2 };
// How a "From " line begins a message: not at all, as a From_ line, or as one whose year was
// wrapped to the next line (which is then part of it).
enum class MessageStart { None, FromLine, WrappedYear };
const char* mbox_variant_name(MboxVariant variant);

struct MboxMessage {
    std::uint64_t offset = 0;  // of its "From " line
    std::uint64_t end = 0;     // where the next message's "From " line starts (or the file ends)
    std::string from_line;     // without the line end
    std::string bytes;         // the message with mbox quoting undone (only when collected)
    std::uint64_t size = 0;    // length of the message (with quoting undone when collected)
};

class MboxScanner {
public:
    // The window sizes are for tests and fuzzing; real files use the defaults.
    explicit MboxScanner(FileWindow::Sizes sizes = {}) : file_(sizes) {}

    // Fails when the file is not an mbox (its first line is not a "From " line). An empty file is
    // an empty mailbox.
    tessaline::Result<void> open(const std::filesystem::path& path);
    MboxVariant variant() const { return variant_; }

    // Positions the scanner at a message found earlier; fails when no message starts there.
    tessaline::Result<void> seek(std::uint64_t offset);

    // The next message, or false at the end of the file. With collect false only the offsets and
    // size are filled, which is what counting needs. False too when the file could not be read to
    // the message's end (error() tells): a message is never handed on cut short.
    bool next(MboxMessage& out, bool collect) { return read_next(out, collect) && !file_.error(); }
    // Why the file could not be read on, naming the offset; the caller fails with it.
    const std::optional<std::string>& error() const { return file_.error(); }

private:
    bool read_next(MboxMessage& out, bool collect);
    // Whether the "From " line at `at` begins a message; `seen` holds the file's bytes from `at` on
    // as far as the window has them (more are read when the rule needs them).
    MessageStart separator_at(std::uint64_t at, std::string_view seen, bool after_blank) const;
    // Each reads and consumes the lines it looks at, one at a time; none keeps a view into the
    // window across a read. What the separator rule needs of the line before is kept as a value.
    bool body_by_length(MboxMessage& out, std::uint64_t length, bool collect);
    void body_by_separators(MboxMessage& out, std::string held_blank, bool collect);
    std::uint64_t skip_body(std::uint64_t blank_at);
    std::size_t plain_lines(std::string_view window) const;
    bool content_length_fits(std::uint64_t body_end);
    void append(MboxMessage& out, std::string_view line, bool collect, bool unquote);
    // Room in out.bytes for `more` bytes; a large message gets room for all of it at once.
    void make_room(MboxMessage& out, std::size_t more);

    FileWindow file_;
    std::filesystem::path path_;
    bool measured_ = false;  // the message being collected has had its room made
    MboxVariant variant_ = MboxVariant::Mboxo;
    bool line_start_ = true;  // the current offset begins a line (false inside an over-long line)
};

// Where `needle` (two bytes or more) next occurs in `text` at or after `from`, or npos. Faster
// than memmem for the needles of this file, which end in a blank: mail bodies are mostly base64
// and long text lines, where a byte and the blank a few bytes after it rarely meet.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0);

// "From <sender> <date>": a sender word and, among the words after it, a month name, a time and a
// four-digit year.
bool looks_like_from_line(std::string_view line);

}  // namespace vanta
