#pragma once
// Splits an mbox file into messages. The four mbox dialects differ in how a body line that begins
// with "From " is kept apart from the next message: mboxo and mboxrd quote it with '>', mboxcl
// and mboxcl2 give the body's length in Content-Length. The scanner tells the dialect from the
// file's first megabyte, and in any dialect only takes a line as a separator when it reads like
// one ("From <sender> <date>" followed by a header), so an unquoted "From " in a body never
// splits a message.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "readers/file_window.hpp"

namespace vanta {

enum class MboxVariant { Mboxo, Mboxrd, Mboxcl, Mboxcl2 };
const char* mbox_variant_name(MboxVariant variant);

struct MboxMessage {
    std::uint64_t offset = 0;  // of its "From " line
    std::uint64_t end = 0;     // where the next message's "From " line starts (or the file ends)
    std::string from_line;     // without the line end
    std::string bytes;         // the message with mbox quoting undone (only when collected)
    std::uint64_t size = 0;    // length of the message with quoting undone
};

class MboxScanner {
public:
    // Fails when the file is not an mbox (its first line is not a "From " line). An empty file is
    // an empty mailbox.
    tessaline::Result<void> open(const std::filesystem::path& path);
    MboxVariant variant() const { return variant_; }

    // Positions the scanner at a message found earlier; fails when no message starts there.
    tessaline::Result<void> seek(std::uint64_t offset);

    // The next message, or false at the end of the file. With collect false only the offsets and
    // size are filled, which is what counting needs.
    bool next(MboxMessage& out, bool collect);

private:
    bool separator_at(std::size_t line_start_in_window);
    void skip_body();
    bool content_length_fits(std::uint64_t body_end);
    void append(MboxMessage& out, std::string_view line, bool collect, bool in_body);

    FileWindow file_;
    MboxVariant variant_ = MboxVariant::Mboxo;
};

// "From <sender> <date>": a sender word and, among the words after it, a month name, a time and a
// four-digit year.
bool looks_like_from_line(std::string_view line);
// "Name: value" with a name of printable characters.
bool looks_like_header(std::string_view line);

}  // namespace vanta
