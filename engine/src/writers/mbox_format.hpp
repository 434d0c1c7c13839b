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

// The mboxrd form handed to `emit` in pieces: stretches of the stored bytes and the characters
// added between them, so a large message is written without a second copy of it. Only lines that
// begin with '>'s and "From " need a look, and a search for "From " finds them.
template <class Emit>
void emit_mboxrd(std::string_view from_line, std::string_view message, Emit&& emit) {
    emit(from_line);
    emit(std::string_view("\n"));
    static constexpr std::string_view kFrom = "From ";
    std::size_t copied = 0;
    for (std::size_t from = 0;;) {
        std::size_t hit = find_text(message, kFrom, from);
        if (hit == std::string_view::npos) break;
        std::size_t start = hit;
        while (start > 0 && message[start - 1] == '>') --start;
        if (start == 0 || message[start - 1] == '\n') {
            emit(message.substr(copied, start - copied));
            emit(std::string_view(">"));
            copied = start;
        }
        from = hit + 1;
    }
    emit(message.substr(copied));
    if (!message.empty() && message.back() != '\n') emit(std::string_view("\n"));
    emit(std::string_view("\n"));
}

inline void append_mboxrd(std::string& out, std::string_view from_line, std::string_view message) {
    emit_mboxrd(from_line, message, [&](std::string_view piece) { out.append(piece); });
}

}  // namespace vanta
