#pragma once
// One message in mboxrd form: its "From " line, the message with every line that begins with
// '>'s and "From " quoted by one more '>', a line end at the end, and the blank separator line.
#include <string>
#include <string_view>

#include "mime.hpp"
#include "model.hpp"
#include "readers/mbox_scanner.hpp"

namespace vanta {

// The From_ line to write for a message: its own when a reader takes it for a separator, else one
// made from its headers (a first message may begin with any "From " line, but written after
// another it would merge into that one).
inline std::string mbox_from_line(const Item& item) {
    return looks_like_from_line(item.from_line) ? item.from_line : synthetic_from_line(item);
}

inline void append_mboxrd(std::string& out, std::string_view from_line, std::string_view message) {
    out.append(from_line);
    out.push_back('\n');
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t stop = message.find('\n', at);
        std::size_t end = stop == std::string_view::npos ? message.size() : stop + 1;
        std::string_view line = message.substr(at, end - at);
        std::size_t quotes = 0;
        while (quotes < line.size() && line[quotes] == '>') ++quotes;
        if (line.substr(quotes, 5) == "From ") out.push_back('>');
        out.append(line);
        at = end;
    }
    if (!message.empty() && message.back() != '\n') out.push_back('\n');
    out.push_back('\n');
}

}  // namespace vanta
